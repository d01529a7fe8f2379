// The generated page namespaces: each parameter form becomes the function's parameter
// list and the member of the argument object it sends.
#include "shell/page_namespace.h"

#include <gtest/gtest.h>

#include <string>

namespace lumra::shell {
namespace {

// Each case's expected line is searched for as a substring of the whole script, so only that
// function line is pinned. A default written after `||` is left out of the function's parameter
// list but kept in the argument member, as in `options || {}`. A rest parameter `...paths` sends
// the member `paths`.
TEST(PageNamespace, EachParameterFormBecomesItsArgumentMember) {
  struct Case {
    const char* parameters;
    const char* function;
  };
  const Case cases[] = {
      {"", "    f: function () { return invoke('plugin:m|c', {  }); },\n"},
      {"x, y, label",
       "    f: function (x, y, label) { return invoke('plugin:m|c', { x: x, y: y, label: label "
       "}); },\n"},
      {"rid, options || {}",
       "    f: function (rid, options) { return invoke('plugin:m|c', { rid: rid, options: options "
       "|| {} }); },\n"},
      {"...paths",
       "    f: function (...paths) { return invoke('plugin:m|c', { paths: paths }); },\n"},
  };
  for (const Case& c : cases) {
    const NamespaceFunction functions[] = {{"f", "c", c.parameters}};
    EXPECT_NE(namespace_script("m", functions).find(c.function), std::string::npos) << c.parameters;
  }
}

// The extra text goes inside the same Object.freeze call, after the generated functions, exactly
// as given, with its own indentation and trailing comma.
TEST(PageNamespace, ExtraMembersJoinTheFrozenNamespace) {
  const NamespaceFunction functions[] = {{"f", "c", ""}};
  const std::string script =
      namespace_script("m", functions, "    g: function () { return 1; },\n");
  // Matching the four lines as one run also checks their order: generated members first, then the
  // extra text, then the closing line.
  EXPECT_NE(script.find("  bridge.m = Object.freeze({\n"
                        "    f: function () { return invoke('plugin:m|c', {  }); },\n"
                        "    g: function () { return 1; },\n"
                        "  });\n"),
            std::string::npos);
}

}  // namespace
}  // namespace lumra::shell
