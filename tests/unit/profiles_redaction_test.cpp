// The key removed from connection-test replies: strings, object keys, colliding keys; numbers stay.
#include <gtest/gtest.h>

#include "services/settings/api_test_redaction.hpp"

using namespace tervia;

TEST(RedactJsonValue, StringsKeysAndNestedValues) {
  json v = json::parse(R"({"a":"Bearer sk-1 and sk-1","sk-1x":[1,"sk-1",{"k":"sk-1sk-1"}],"n":12345,"b":true,"z":null})");
  redact_json_value(v, "sk-1");
  EXPECT_EQ(v.dump(), json::parse(R"({"a":"Bearer [REDACTED] and [REDACTED]","[REDACTED]x":[1,"[REDACTED]",)"
                                  R"({"k":"[REDACTED][REDACTED]"}],"n":12345,"b":true,"z":null})")
                          .dump());
}

TEST(RedactJsonValue, NumberHoldingTheKeyStays) {
  json v = json::parse(R"({"code":123456,"text":"123456"})");
  redact_json_value(v, "123456");
  EXPECT_EQ(v["code"], 123456);
  EXPECT_EQ(v["text"], "[REDACTED]");
}

TEST(RedactJsonValue, CollidingKeysKeepTheLaterOriginal) {
  // Byte order: "xKEY" < "x[REDACTED]" < "xkey". Both of the first two end as "x[REDACTED]"; the one
  // that sorted later ("x[REDACTED]", value 0) is inserted last and survives.
  json v = json::parse(R"({"xKEY":1,"xkey":2,"x[REDACTED]":0})");
  redact_json_value(v, "KEY");
  EXPECT_EQ(v.dump(), R"({"x[REDACTED]":0,"xkey":2})");
  json w = json::parse(R"({"a":1,"aKEY":2,"b":3})");
  redact_json_value(w, "KEY");
  EXPECT_EQ(w.dump(), R"({"a":1,"a[REDACTED]":2,"b":3})");
}

TEST(RedactJsonValue, EmptySecretChangesNothingAndBothFormsOfTheKeyAreHidden) {
  json v = json::parse(R"({"a":"  k1  "})");
  redact_json_value(v, "");
  EXPECT_EQ(v["a"], "  k1  ");
  json w = json::parse(R"({"stored":"x  k1  y","sent":"Bearer k1"})");
  redact_json_value(w, {"  k1  ", "k1"});
  EXPECT_EQ(w["stored"], "x[REDACTED]y");
  EXPECT_EQ(w["sent"], "Bearer [REDACTED]");
}
