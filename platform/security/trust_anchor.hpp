#pragma once
// The trust anchor fixed when the tree is configured: the base64 of a raw
// Ed25519 public key, or empty. Test builds get the test anchor
// (testdata/test-anchor.pub); other builds the key named by
// TAMSEL_SIGNING_ANCHOR, if any. Never read from the environment.

namespace platform::security {

extern const char* const kTrustAnchorPublicKey;

}  // namespace platform::security
