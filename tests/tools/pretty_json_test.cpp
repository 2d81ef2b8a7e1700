#include "tools/pretty_json.hpp"

#include <gtest/gtest.h>

namespace {

TEST(PrettyJson, LaysOutMembersAndKeepsEveryValueAsWritten) {
  struct Case {
    const char* name;
    std::string input;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"status text",
       R"({"nam":"KAV Server","ver":"0.2.0","cnt":3,"cap":20,"stg":"stage:Ostrevin"})",
       "{\n    \"nam\": \"KAV Server\",\n    \"ver\": \"0.2.0\",\n    \"cnt\": 3,\n    \"cap\": 20,\n"
       "    \"stg\": \"stage:Ostrevin\"\n}\n"},
      {"escapes and structure characters inside strings stay as they are",
       R"({"nam":"a \"{b}\", [c]: \\","cnt":-1.5e3})",
       "{\n    \"nam\": \"a \\\"{b}\\\", [c]: \\\\\",\n    \"cnt\": -1.5e3\n}\n"},
      {"nesting and empty containers",
       R"( { "a" : [ 1 , { } , [ ] ] , "b" : true , "c" : null } )",
       "{\n    \"a\": [\n        1,\n        {},\n        []\n    ],\n    \"b\": true,\n    \"c\": null\n}\n"},
      {"not JSON", R"({"nam":"a"b"})", std::nullopt},
      {"cut short", R"({"cnt":)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tools::pretty_json(c.input), c.expected);
  }
}

}  // namespace
