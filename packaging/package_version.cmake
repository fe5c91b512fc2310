# The version that qorauth --version and qorauthd --version print: the one at the head of
# debian/changelog, which is the version dpkg -s shows of the installed package, so that a
# program and its package never disagree. QOR_VERSION overrides it.
file(STRINGS ${CMAKE_SOURCE_DIR}/debian/changelog qor_changelog_head LIMIT_COUNT 1)
if(qor_changelog_head MATCHES "^[a-z0-9.+-]+ \\(([0-9][A-Za-z0-9.+~:-]*)\\)")
  set(qor_changelog_version ${CMAKE_MATCH_1})
else()
  message(FATAL_ERROR "debian/changelog: no version in its first line: ${qor_changelog_head}")
endif()
set(QOR_VERSION ${qor_changelog_version} CACHE STRING "the version --version prints")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/debian/changelog)
