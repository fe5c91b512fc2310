# The installed layout. The engine, its in-process module and the back-end plug-ins share a
# plug-in folder of their own under the multiarch library folder; the programs that load them
# carry that folder as their RUNPATH, and the host looks for plug-ins beside the engine, so an
# installed qorauth or qorauthd needs no environment. A build keeps everything in the build tree
# (CMake's build RPATH), as before.
include(GNUInstallDirs)
set(QOR_PLUGIN_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/qor-agent)
set(QOR_PLUGIN_INSTALL_FOLDER ${CMAKE_INSTALL_FULL_LIBDIR}/qor-agent)
set(QOR_BIN_INSTALL_FOLDER ${CMAKE_INSTALL_FULL_BINDIR})
set(QOR_DOC_INSTALL_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/qor-agent)
# The units' folder of the systemd that Debian bookworm ships (dh_installsystemd takes them).
set(QOR_SYSTEMD_UNIT_DIR /lib/systemd/system CACHE PATH "where the systemd units are installed")
set(CMAKE_INSTALL_RPATH ${QOR_PLUGIN_INSTALL_FOLDER})
