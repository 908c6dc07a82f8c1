#pragma once
// Whether the system would offer this application as a destination for
// credential transfers: its credential provider extension declares the
// capability, and the application itself is signed with the provider
// entitlement. Anything missing or unreadable counts as not configured.

namespace vaultintake {

// The main bundle's built-in "TamselCredentialProvider.appex" declares
// "Supportsvaultintake" as true among its provider capabilities.
bool ExtensionDeclaresTransfers();

// The running process's own signature carries the credential provider
// entitlement as true.
bool ProcessHasProviderEntitlement();

}  // namespace vaultintake
