#include "platform/security/requirement.hpp"

#include <gtest/gtest.h>

namespace {

using platform::security::CertificateFacts;
using platform::security::Requirement;
using platform::security::RequirementSubject;

constexpr const char* kTeamRequirement =
    "anchor apple generic and ((certificate 1[field.1.2.840.113635.100.6.2.6] exists and certificate "
    "leaf[field.1.2.840.113635.100.6.1.13] exists and certificate leaf[subject.OU] = \"ABCDE12345\") or "
    "certificate leaf[field.1.2.840.113635.100.6.1.9] exists)";

// A developer-distribution chain: leaf, then the intermediate.
RequirementSubject developer(std::string team, bool anchored = true) {
  return {anchored,
          "com.example.client",
          {CertificateFacts{"Developer ID Application: Jane Doe (" + team + ")", team, {"1.2.840.113635.100.6.1.13"}},
           CertificateFacts{"Developer ID Certification Authority", "", {"1.2.840.113635.100.6.2.6"}}}};
}

RequirementSubject store_signed() {
  return {true,
          "com.example.store",
          {CertificateFacts{"Apple Mac OS Application Signing", "", {"1.2.840.113635.100.6.1.9"}}}};
}

TEST(Requirement, AcceptedFormsAgainstSubjects) {
  struct Case {
    const char* text;
    RequirementSubject subject;
    bool satisfied;
  };
  const Case cases[] = {
      {"anchor apple", developer("ABCDE12345"), true},
      {"anchor apple", developer("ABCDE12345", false), false},
      {"anchor apple generic", developer("ABCDE12345"), true},
      {kTeamRequirement, developer("ABCDE12345"), true},
      {kTeamRequirement, developer("ZZZZZ99999"), false},
      {kTeamRequirement, developer("ABCDE12345", false), false},
      {kTeamRequirement, store_signed(), true},
      {"identifier \"com.example.client\"", developer("T"), true},
      {"identifier = com.example.client", developer("T"), true},
      {"identifier \"com.example.other\"", developer("T"), false},
      {"certificate root[field.1.2.3] exists", developer("T"), false},
      {"certificate 2[subject.OU] = \"\"", developer("T"), false},
      {"certificate 0[subject.OU] = T", developer("T"), true},
      {"cert leaf[subject.OU] = \"T\"", developer("T"), true},
      {"identifier x or identifier com.example.client and anchor apple", developer("T"), true},
      {"(identifier x or identifier com.example.client) and anchor apple", developer("T", false), false},
      {"identifier \"a\\\"b\"", RequirementSubject{true, "a\"b", {}}, true},
  };
  for (const auto& c : cases) {
    auto requirement = Requirement::parse(c.text);
    ASSERT_TRUE(requirement.ok()) << c.text << ": " << requirement.error().message();
    EXPECT_EQ(requirement->satisfied_by(c.subject), c.satisfied) << c.text;
  }
}

TEST(Requirement, MalformedTextFailsToParse) {
  const char* cases[] = {
      "",
      "anchor",
      "anchor trusted",
      "anchor apple and",
      "identifier",
      "(anchor apple",
      "anchor apple)",
      "identifier \"unterminated",
      "certificate leaf[field.1.2.] exists",
      "certificate leaf[field.1..2] exists",
      "certificate leaf[field.1.2]",
      "certificate leaf[subject.CN] = \"x\"",
      "certificate leaf[subject.OU] \"x\"",
      "certificate middle[subject.OU] = x",
      "certificate leaf subject.OU = x",
      "cdhash H\"0123\"",
      "! anchor apple",
      "anchor apple generic or or identifier x",
      "info[CFBundleVersion] >= 1",
  };
  for (const char* text : cases) EXPECT_FALSE(Requirement::parse(text).ok()) << text;
}

}  // namespace
