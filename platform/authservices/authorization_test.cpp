// The controller over the software authenticator: the sheet decides, the
// delegate hears later on the main queue, the context's hash is what gets
// signed, and the context hook can change the options.
#include "platform/authservices/authorization.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include "platform/authservices/authenticator.hpp"
#include "platform/ui/test_support.hpp"

namespace authservices {
namespace {

struct Recorder : AuthorizationControllerDelegate {
  std::optional<Authorization> authorization;
  std::optional<foundation::Error> error;
  int calls = 0;
  void didCompleteWithAuthorization(AuthorizationController&, const Authorization& a) override {
    ++calls, authorization = a;
  }
  void didCompleteWithError(AuthorizationController&, const foundation::Error& e) override { ++calls, error = e; }
};

// Sets its own hash, as the addon's controllers do.
class HashController : public AuthorizationController {
 public:
  HashController(Requests requests, Bytes hash)
      : AuthorizationController(std::move(requests)), hash_(std::move(hash)) {}

 protected:
  std::shared_ptr<AuthorizationRequestContext> requestContextWithRequests(
      const Requests& requests, std::optional<foundation::Error>* error) override {
    auto context = AuthorizationController::requestContextWithRequests(requests, error);
    if (auto o = context->platformKeyCredentialAssertionOptions()) {
      auto copy = o->copy();
      copy->setClientDataHash(hash_);
      context->setPlatformKeyCredentialAssertionOptions(copy);
    }
    return context;
  }

 private:
  Bytes hash_;
};

class AuthorizationTest : public ui::testing::UiTest {
 protected:
  void SetUp() override {
    UiTest::SetUp();
    keepControllerJournal();
    clearControllerJournal();
  }
  // The sheet's button with that label, pressed as an assistive client would.
  bool press(const std::string& label) {
    for (auto& w : ui::Application::shared().windows())
      if (w->isPanel())
        for (auto& v : w->contentView()->subviews())
          if (v->accessibilityLabel() == label) return v->accessibilityPerformPress();
    return false;
  }
  int sheets() {
    int n = 0;
    for (auto& w : ui::Application::shared().windows()) n += w->isPanel();
    return n;
  }
  PublicKeyCredentialRegistration registerPasskey(const std::string& rpId, Bytes userID) {
    auto request =
        PlatformPublicKeyCredentialProvider(rpId).createCredentialRegistrationRequest({1, 2}, "jane", userID);
    auto controller = std::make_shared<AuthorizationController>(Requests{request});
    auto recorder = std::make_shared<Recorder>();
    controller->setDelegate(recorder);
    controller->performRequests();
    EXPECT_TRUE(press("Continue"));
    queue.runUntilIdle();
    EXPECT_TRUE(recorder->authorization && recorder->authorization->registration);
    return *recorder->authorization->registration;
  }
};

// The P-256 key of an attestation object made here: the COSE x and y sit at
// fixed places after the credential id.
std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> publicKeyOf(const Bytes& attestation, std::size_t idLength) {
  // {fmt: none, attStmt: {}, authData: h'...'}: the authData's head is 2 bytes
  // (0x58 0xNN) after the "authData" text, then 37 + 16 + 2 + id bytes.
  std::string marker = "authData";
  auto at = std::search(attestation.begin(), attestation.end(), marker.begin(), marker.end()) + marker.size() + 2;
  auto cose = at + 37 + 16 + 2 + idLength;
  // a5 01 02 03 26 20 01 21 58 20 <x> 22 58 20 <y>
  Bytes point{4};
  point.insert(point.end(), cose + 10, cose + 42);
  point.insert(point.end(), cose + 45, cose + 77);
  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(build, "group", "prime256v1", 0);
  OSSL_PARAM_BLD_push_octet_string(build, "pub", point.data(), point.size());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(ctx);
  EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(build);
  return {key, EVP_PKEY_free};
}

bool verifies(EVP_PKEY* key, const Bytes& message, const Bytes& signature) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, signature.data(), signature.size(), message.data(), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

TEST_F(AuthorizationTest, NothingHappensUntilThePressAndTheDelegateHearsInALaterTurn) {
  auto request = SecurityKeyPublicKeyCredentialProvider("example.com").createCredentialAssertionRequest({9});
  auto controller = std::make_shared<AuthorizationController>(Requests{request});
  auto recorder = std::make_shared<Recorder>();
  controller->setDelegate(recorder);
  controller->performRequests();
  advance(600);
  EXPECT_EQ(recorder->calls, 0);
  EXPECT_EQ(sheets(), 1);
  ASSERT_TRUE(press("Cancel"));
  EXPECT_EQ(recorder->calls, 0) << "never inside the call";
  EXPECT_EQ(sheets(), 0);
  queue.runUntilIdle();
  ASSERT_TRUE(recorder->error);
  EXPECT_EQ(recorder->error->code(), kAuthorizationErrorCanceled);
  EXPECT_EQ(controllerJournal().size(), 1u);
}

TEST_F(AuthorizationTest, AnAssertionSignsTheContextsHashWithTheRegisteredKey) {
  Bytes userID{7, 7, 7};
  auto registration = registerPasskey("example.com", userID);
  auto key = publicKeyOf(*registration.rawAttestationObject, registration.credentialID.size());
  ASSERT_TRUE(key);

  Bytes hash(32, 0xab);
  auto request = PlatformPublicKeyCredentialProvider("example.com").createCredentialAssertionRequest({1});
  auto controller = std::make_shared<HashController>(Requests{request}, hash);
  auto recorder = std::make_shared<Recorder>();
  controller->setDelegate(recorder);
  controller->performRequests();
  ASSERT_TRUE(press("Continue"));
  queue.runUntilIdle();
  ASSERT_TRUE(recorder->authorization && recorder->authorization->assertion);
  const auto& assertion = *recorder->authorization->assertion;
  EXPECT_EQ(assertion.credentialID, registration.credentialID);
  EXPECT_EQ(assertion.userID, userID);
  Bytes message = assertion.rawAuthenticatorData;
  message.insert(message.end(), hash.begin(), hash.end());
  EXPECT_TRUE(verifies(key.get(), message, assertion.signature));
  message.back() ^= 1;
  EXPECT_FALSE(verifies(key.get(), message, assertion.signature));
}

TEST_F(AuthorizationTest, AllowAndExcludeListsAndAnEmptyRelyingParty) {
  auto registration = registerPasskey("example.org", {1});

  // An allow list naming another credential finds none.
  auto request = PlatformPublicKeyCredentialProvider("example.org").createCredentialAssertionRequest({1});
  request->allowedCredentials = {{{0xde, 0xad}, {}}};
  auto controller = std::make_shared<AuthorizationController>(Requests{request});
  auto recorder = std::make_shared<Recorder>();
  controller->setDelegate(recorder);
  controller->performRequests();
  press("Continue");
  queue.runUntilIdle();
  ASSERT_TRUE(recorder->error);
  EXPECT_EQ(recorder->error->code(), kAuthorizationErrorFailed);

  // Registering again over an excluded credential is refused.
  auto again = PlatformPublicKeyCredentialProvider("example.org").createCredentialRegistrationRequest({1}, "j", {1});
  struct Excluding : AuthorizationController {
    Bytes id;
    using AuthorizationController::AuthorizationController;
    std::shared_ptr<AuthorizationRequestContext> requestContextWithRequests(
        const Requests& r, std::optional<foundation::Error>* e) override {
      auto context = AuthorizationController::requestContextWithRequests(r, e);
      context->platformKeyCredentialCreationOptions()->setExcludedCredentials({{id, {"internal"}}});
      return context;
    }
  };
  auto excluding = std::make_shared<Excluding>(Requests{again});
  excluding->id = registration.credentialID;
  auto second = std::make_shared<Recorder>();
  excluding->setDelegate(second);
  excluding->performRequests();
  press("Continue");
  queue.runUntilIdle();
  ASSERT_TRUE(second->error);
  EXPECT_EQ(second->error->code(), kAuthorizationErrorMatchedExcludedCredential);

  // A request the system cannot use fails without a sheet.
  auto bad = PlatformPublicKeyCredentialProvider("").createCredentialAssertionRequest({1});
  auto failing = std::make_shared<AuthorizationController>(Requests{bad});
  auto third = std::make_shared<Recorder>();
  failing->setDelegate(third);
  failing->performRequests();
  EXPECT_EQ(sheets(), 0);
  queue.runUntilIdle();
  ASSERT_TRUE(third->error);
  EXPECT_EQ(third->error->localizedDescription(),
            "NSInvalidArgumentException: A relying party identifier is required.");
}

// The bytes that the context hook puts into the options (the caller's client
// data hash, the excluded credentials) count against the bound as much as the
// request's own: past it the request fails without a sheet or a journal entry.
TEST_F(AuthorizationTest, WhatTheContextHookAddsCountsAgainstTheBound) {
  struct Adding : AuthorizationController {
    Bytes hash;
    std::vector<CredentialDescriptor> excluded;
    using AuthorizationController::AuthorizationController;
    std::shared_ptr<AuthorizationRequestContext> requestContextWithRequests(
        const Requests& r, std::optional<foundation::Error>* e) override {
      auto context = AuthorizationController::requestContextWithRequests(r, e);
      auto options = context->platformKeyCredentialCreationOptions();
      options->setClientDataHash(hash);
      options->setExcludedCredentials(excluded);
      return context;
    }
  };
  const Bytes challenge(100), userID(4);
  // What the request brings counts already: the relying party, the name, the
  // challenge and the user id.
  const std::size_t room =
      kLargestRequestPayload - std::string("example.com").size() - 1 - challenge.size() - userID.size();
  const struct {
    const char* name;
    Bytes hash;
    std::vector<CredentialDescriptor> excluded;
    bool refused;
  } cases[] = {
      {"a hash that fills the room", Bytes(room), {}, false},
      {"a hash one byte more", Bytes(room + 1), {}, true},
      {"a hash and excluded ids that fill it", Bytes(32), {{Bytes(room - 64), {}}, {Bytes(32), {}}}, false},
      {"excluded ids one byte more", Bytes(32), {{Bytes(room - 64), {}}, {Bytes(33), {}}}, true},
      {"one id named many times", Bytes(32), std::vector<CredentialDescriptor>(5, {Bytes(1 << 20), {}}), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clearControllerJournal();
    auto request =
        PlatformPublicKeyCredentialProvider("example.com").createCredentialRegistrationRequest(challenge, "j", userID);
    auto controller = std::make_shared<Adding>(Requests{request});
    controller->hash = c.hash;
    controller->excluded = c.excluded;
    auto recorder = std::make_shared<Recorder>();
    controller->setDelegate(recorder);
    controller->performRequests();
    EXPECT_EQ(sheets(), c.refused ? 0 : 1);
    EXPECT_EQ(controllerJournal().size(), c.refused ? 0u : 1u);
    if (!c.refused) controller->cancel();
    queue.runUntilIdle();
    ASSERT_TRUE(recorder->error);
    if (c.refused) {
      EXPECT_EQ(recorder->error->localizedDescription(),
                "NSInvalidArgumentException: The request's data is too large.");
    } else
      EXPECT_EQ(recorder->error->code(), kAuthorizationErrorCanceled);
  }
}

}  // namespace
}  // namespace authservices
