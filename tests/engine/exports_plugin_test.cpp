// What the plug-in exports: its two entry points and the classes that back ends and the agent
// use, nothing of its internal helpers. Anything else in the dynamic symbol table is a helper
// that lost its hidden visibility.
#include <cstdio>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Demangled dynamic symbols defined by the library.
std::vector<std::string> exportedSymbols(const std::string& library) {
  const std::string command =
      std::string(QOR_NM) + " -D --defined-only '" + library + "' | " + QOR_CXXFILT;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::vector<std::string> symbols;
  if (!pipe) return symbols;
  char line[4096];
  while (fgets(line, sizeof line, pipe.get()) != nullptr) {
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // "<address> <kind> <name>"; the name may hold spaces.
    const auto first = text.find(' ');
    const auto second = first == std::string::npos ? first : text.find(' ', first + 1);
    if (second != std::string::npos) symbols.push_back(text.substr(second + 1));
  }
  return symbols;
}

bool isAllowed(const std::string& symbol) {
  static const std::regex allowed(
      "^(initQORAuthEngineLocal|finiQORAuthEngineLocal)$"
      "|^(typeinfo name for |typeinfo for |vtable for |VTT for |construction vtable for "
      "|non-virtual thunk to |virtual thunk to |covariant return thunk to "
      "|guard variable for )*"
      "([A-Za-z_][A-Za-z0-9_]* )?"  // the result type that function templates carry
      "(QORAuthMLocal|QORRequestModificatorLocal<QORAuthM>|QORAuthMBaseLocal"
      "|QORAuthMBaseLocalFactory|QORAuthMSystemLocal|QORRealmsManager"
      "|QORAuthMBaseLocalManager)(::|-in-|$)");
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
       }) {
    EXPECT_TRUE(isAllowed(symbol)) << symbol;
  }
  for (const char* symbol : {
           "initQORAuthEngineLocalHelper",
           "QORAuthMBaseLocalHelper::run()",
           "(anonymous namespace)::sameDirectoryConnection(QORDirRealm const&, QORDirRealm const&)",
           "readRealmElement(QORMessageIterator&)",
           "typeinfo for boost::detail::sp_counted_impl_pd<Helper*, "
           "boost::detail::sp_ms_deleter<Helper> >",
       }) {
    EXPECT_FALSE(isAllowed(symbol)) << symbol;
  }
}

}  // namespace
