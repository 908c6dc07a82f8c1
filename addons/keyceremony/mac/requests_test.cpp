#include "addons/keyceremony/mac/requests.hpp"

#include <gtest/gtest.h>

#include "platform/foundation/version.hpp"

namespace keyceremony {
namespace {

using authservices::AuthorizationRequest;
using Kind = AuthorizationRequest::Kind;

// The platform's version for one test, put back after it.
class Version {
 public:
  explicit Version(std::int64_t major) : saved_(foundation::operatingSystemVersion()) {
    foundation::setOperatingSystemVersion({major, 0, 0});
  }
  ~Version() { foundation::setOperatingSystemVersion(saved_); }

 private:
  foundation::OperatingSystemVersion saved_;
};

AssertionInput assertion() {
  AssertionInput input;
  input.operationId = "op";
  input.rpId = "example.test";
  input.challenge = {1, 2};
  input.clientDataHash = Bytes(32, 7);
  return input;
}

RegistrationInput registration() {
  RegistrationInput input;
  input.operationId = "op";
  input.rpId = "example.test";
  input.challenge = {1, 2};
  input.username = "ada";
  input.userId = {9};
  input.clientDataHash = Bytes(32, 7);
  return input;
}

TEST(Requests, SecurityKeyTransportsAreMappedAndDefaultToAllThree) {
  using List = std::vector<std::string>;
  const std::pair<List, List> cases[] = {
      {{}, {"usb", "nfc", "ble"}},
      {{"hybrid", "internal"}, {"usb", "nfc", "ble"}},
      {{"bluetooth", "usb"}, {"ble", "usb"}},
      {{"nfc", "ble", "nfc"}, {"nfc", "ble", "nfc"}},
  };
  for (const auto& [given, mapped] : cases) EXPECT_EQ(MappedTransports(given), mapped);
}

TEST(Requests, AnAssertionAsksThePlatformKeyThenTheSecurityKey) {
  auto input = assertion();
  input.userVerification = UserVerificationFromText("required");
  input.allowedCredentials = std::vector<CredentialInput>{{{1}, {"bluetooth"}}, {{2}, {}}};
  auto requests = AssertionRequests(input);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]->kind, Kind::platformAssertion);
  EXPECT_EQ(requests[1]->kind, Kind::securityKeyAssertion);
  for (const auto& r : requests) {
    EXPECT_EQ(r->relyingPartyIdentifier, "example.test");
    EXPECT_EQ(r->challenge, (Bytes{1, 2}));
    EXPECT_EQ(r->userVerificationPreference, authservices::UserVerificationPreference::required);
    ASSERT_EQ(r->allowedCredentials.size(), 2u);
    EXPECT_EQ(r->allowedCredentials[1].credentialID, Bytes{2});
  }
  EXPECT_TRUE(requests[0]->allowedCredentials[0].transports.empty());
  EXPECT_EQ(requests[1]->allowedCredentials[0].transports, std::vector<std::string>{"ble"});
  EXPECT_EQ(requests[1]->allowedCredentials[1].transports, (std::vector<std::string>{"usb", "nfc", "ble"}));

  input.allowedCredentials = std::vector<CredentialInput>{};
  for (const auto& r : AssertionRequests(input)) EXPECT_TRUE(r->allowedCredentials.empty());
}

TEST(Requests, AssertionExtensionsFollowTheVersionGates) {
  auto input = assertion();
  input.extensions = {"largeBlobWrite", "prf"};
  input.largeBlobDataToWrite = Bytes{5};
  input.prf = authservices::PRFInputValues{{1}, std::nullopt};
  input.prfByCredential = {{{3}, {{4}, Bytes{5}}}, {{3}, {{6}, std::nullopt}}};
  {
    auto platform = AssertionRequests(input)[0];
    ASSERT_TRUE(platform->largeBlobAssertion);
    EXPECT_EQ(platform->largeBlobAssertion->operation, authservices::LargeBlobAssertionInput::Operation::write);
    EXPECT_EQ(platform->largeBlobAssertion->dataToWrite, Bytes{5});
    ASSERT_TRUE(platform->prfAssertion);
    EXPECT_EQ(platform->prfAssertion->inputValues->saltInput1, Bytes{1});
    // A credential named twice keeps its last values.
    ASSERT_TRUE(platform->prfAssertion->perCredentialInputValues);
    EXPECT_EQ(platform->prfAssertion->perCredentialInputValues->at(Bytes{3}).saltInput1, Bytes{6});
    EXPECT_FALSE(AssertionRequests(input)[1]->prfAssertion);
  }
  input.extensions.push_back("largeBlobRead");
  EXPECT_EQ(AssertionRequests(input)[0]->largeBlobAssertion->operation,
            authservices::LargeBlobAssertionInput::Operation::read);
  {
    Version v(14);
    auto platform = AssertionRequests(input)[0];
    EXPECT_TRUE(platform->largeBlobAssertion);
    EXPECT_FALSE(platform->prfAssertion);
  }
  {
    Version v(13);
    EXPECT_FALSE(AssertionRequests(input)[0]->largeBlobAssertion);
  }
}

TEST(Requests, TheAttachmentChoosesTheRegistrationRequests) {
  const std::pair<const char*, std::vector<Kind>> cases[] = {
      {"all", {Kind::securityKeyRegistration, Kind::platformRegistration}},
      {"cross-platform", {Kind::securityKeyRegistration}},
      {"platform", {Kind::platformRegistration}},
  };
  for (const auto& [attachment, kinds] : cases) {
    auto input = registration();
    input.attachment = attachment;
    auto requests = RegistrationRequests(input);
    ASSERT_TRUE(requests) << attachment;
    std::vector<Kind> made;
    for (const auto& r : *requests) made.push_back(r->kind);
    EXPECT_EQ(made, kinds) << attachment;
  }
  for (const char* attachment : {"", "usb", "Platform"}) {
    auto input = registration();
    input.attachment = attachment;
    EXPECT_FALSE(RegistrationRequests(input)) << attachment;
  }
}

TEST(Requests, ARegistrationCarriesItsNamesAttestationAndExtensions) {
  using Conveyance = authservices::AttestationConveyancePreference;
  const std::pair<const char*, Conveyance> attestations[] = {{"direct", Conveyance::direct},
                                                             {"indirect", Conveyance::indirect},
                                                             {"enterprise", Conveyance::enterprise},
                                                             {"none", Conveyance::none},
                                                             {"", Conveyance::none}};
  for (const auto& [text, conveyance] : attestations) {
    auto input = registration();
    input.attestation = text;
    EXPECT_EQ((*RegistrationRequests(input))[0]->attestationPreference, conveyance) << text;
  }

  auto input = registration();
  input.supportedAlgorithms = {-7, -257};
  input.extensions = {"largeBlob", "prf"};
  input.largeBlobSupport = "required";
  input.prf = authservices::PRFInputValues{{1}, Bytes{2}};
  auto requests = *RegistrationRequests(input);
  const auto& securityKey = *requests[0];
  const auto& platform = *requests[1];
  // Without a display name the security key shows the user name.
  EXPECT_EQ(securityKey.displayName, "ada");
  EXPECT_EQ(securityKey.name, "ada");
  EXPECT_EQ(securityKey.credentialParameters, (std::vector<std::int32_t>{-7, -257}));
  EXPECT_FALSE(securityKey.largeBlobRegistration);
  EXPECT_FALSE(platform.displayName);
  EXPECT_TRUE(platform.credentialParameters.empty());
  ASSERT_TRUE(platform.largeBlobRegistration);
  EXPECT_EQ(platform.largeBlobRegistration->support, authservices::LargeBlobRegistrationInput::Support::required);
  ASSERT_TRUE(platform.prfRegistration);
  EXPECT_EQ(platform.prfRegistration->inputValues->saltInput2, Bytes{2});

  input.displayName = "Ada L.";
  input.largeBlobSupport = "discouraged";
  requests = *RegistrationRequests(input);
  EXPECT_EQ(requests[0]->displayName, "Ada L.");
  EXPECT_EQ(requests[1]->displayName, "Ada L.");
  EXPECT_FALSE(requests[1]->largeBlobRegistration);
}

TEST(Requests, UserVerificationReadsTwoWordsAndPrefersOtherwise) {
  using Preference = authservices::UserVerificationPreference;
  EXPECT_EQ(UserVerificationFromText("required"), Preference::required);
  EXPECT_EQ(UserVerificationFromText("discouraged"), Preference::discouraged);
  EXPECT_EQ(UserVerificationFromText("preferred"), Preference::preferred);
  EXPECT_EQ(UserVerificationFromText("Required"), Preference::preferred);
  EXPECT_EQ(UserVerificationFromText(std::nullopt), Preference::preferred);
}

}  // namespace
}  // namespace keyceremony
