// What the plug-in exports: its two entry points and the classes that back ends and the agent
// use, nothing of its internal helpers. Anything else in the dynamic symbol table is a helper
// that lost its hidden visibility.
#include <cstdio>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/exported_symbols.h"

namespace {

std::vector<std::string> exportedSymbols(const std::string& library) {
  return qor_test::exportedSymbols(QOR_NM, QOR_CXXFILT, library);
}

bool isAllowed(const std::string& symbol) {
  static const std::string classes =
      "(QORAuthMLocal|QORRequestModificatorLocal<QORAuthM>|QORAuthMBaseLocal"
      "|QORAuthMBaseLocalFactory|QORAuthMSystemLocal|QORRealmsManager"
      "|QORAuthMBaseLocalManager)";
  static const std::regex allowed(
      "^(initQORAuthEngineLocal|finiQORAuthEngineLocal)$"
      "|^(typeinfo name for |typeinfo for |vtable for |VTT for |construction vtable for "
      "|non-virtual thunk to |virtual thunk to |covariant return thunk to "
      "|guard variable for )*"
      "([A-Za-z_][A-Za-z0-9_]* )?"  // the result type that function templates carry
      + classes + "(::|-in-|$)"
      // A construction vtable is part of the class being built, whichever base it is for: clang
      // exports those of an exported class's internal bases, gcc keeps them local.
      "|^construction vtable for .+-in-" + classes + "$");
  return std::regex_search(symbol, allowed);
}

TEST(PluginExports, OnlyTheEntryPointsAndTheExportedClasses) {
  const std::vector<std::string> symbols = exportedSymbols(QOR_ENGINE_PLUGIN);
  ASSERT_FALSE(symbols.empty()) << "no symbols read from " << QOR_ENGINE_PLUGIN;

  bool hasInit = false;
  bool hasFini = false;
  std::string unexpected;
  for (const std::string& symbol : symbols) {
    hasInit = hasInit || symbol == "initQORAuthEngineLocal";
    hasFini = hasFini || symbol == "finiQORAuthEngineLocal";
    if (!isAllowed(symbol)) unexpected += "  " + symbol + "\n";
  }
  EXPECT_TRUE(hasInit);
  EXPECT_TRUE(hasFini);
  EXPECT_TRUE(unexpected.empty()) << "symbols exported beyond the interface:\n" << unexpected;
}

TEST(PluginExports, TheFilterTellsInterfaceFromHelpers) {
  for (const char* symbol : {
           "initQORAuthEngineLocal",
           "QORAuthMBaseLocalFactory::getInstance()",
           "vtable for QORAuthMBaseLocalManager::AuthMInvalid",
           "typeinfo name for QORAuthMBaseLocalFactory::AuthMBaseLocalFactoryImpl<QORAuthMSystemLocal>",
           "int QORAuthMBaseLocalFactory::registerFactory<QORAuthMSystemLocal>(int, "
           "boost::shared_ptr<QORAuthMBaseLocalFactory::AuthMBaseLocalFactory>)",
           "non-virtual thunk to QORAuthMLocal::addUser(QORSecurityPrincipal const&, "
           "std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> > "
           "const&)",
           "construction vtable for QORAuthMBaseLocal-in-QORAuthMSystemLocal",
           "construction vtable for QORRequestModificator<QORAuthM>-in-QORAuthMLocal",
       }) {
    EXPECT_TRUE(isAllowed(symbol)) << symbol;
  }
  for (const char* symbol : {
           "initQORAuthEngineLocalHelper",
           "QORAuthMBaseLocalHelper::run()",
           "(anonymous namespace)::sameDirectoryConnection(QORDirRealm const&, QORDirRealm const&)",
           "readRealmElement(QORMessageIterator&)",
           "construction vtable for QORRequestLocal-in-QORRequestHelper",
           "typeinfo for boost::detail::sp_counted_impl_pd<Helper*, "
           "boost::detail::sp_ms_deleter<Helper> >",
       }) {
    EXPECT_FALSE(isAllowed(symbol)) << symbol;
  }
}

}  // namespace
