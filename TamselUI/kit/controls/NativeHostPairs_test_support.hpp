#pragma once
// Pairs of host names whose registrable domains differ: every surface that
// shows a host name draws each pair apart, at every width it gives the name,
// with the registrable domain whole and at a legible size.

#include <string>
#include <vector>

namespace tamsel_ui::testing {

struct NativeHostPair {
  std::string one, other;
};

inline std::vector<NativeHostPair> nativeHostPairs() {
  const std::string label62 = std::string(58, 'v') + "-abc";  // with a first letter, the longest legal label
  std::string punycode;
  for (int i = 0; i < 15; ++i) punycode += "xn--80ak6aa92e.";
  return {
      {"secure-login-verification-center-bank.com", "evil-verification-center-bank.com"},
      {"login.bank.example.signin-verify-session.evil.example",
       "login.bank.example.signin-verify-session.other.example"},
      // Labels of 63 characters, one character apart at their start or at their end.
      {"a" + label62 + ".com", "b" + label62 + ".com"},
      {std::string(59, 'v') + "-abc.com", std::string(59, 'v') + "-abd.com"},
      {"www.a" + label62 + ".co.uk", "www.b" + label62 + ".co.uk"},
      {"secure-login-verification-center-bank.pages.dev", "evil-verification-center-bank.pages.dev"},
      // Punycode subdomains are no part of the registrable domain.
      {punycode + "com", punycode + "org"},
      // Under Unicode rules, the host written in its ASCII form and as written.
      {"nordbank-login-secure-account.xn--b-5ga.telemark.no", "evilbank-login-secure-account.xn--b-5ga.telemark.no"},
      {"nordbank-login-secure-account.b\xC3\xB8.telemark.no", "evilbank-login-secure-account.b\xC3\xB8.telemark.no"},
      {"nordbank-login-secure-account.xn--b-5ga.nordland.no", "evilbank-login-secure-account.xn--b-5ga.nordland.no"},
      {"nordbank-login-secure-account.xn--hery-ira.nordland.no",
       "evilbank-login-secure-account.xn--hery-ira.nordland.no"},
      {"nordbank-login-secure-account.xn--vler-qoa.hedmark.no",
       "evilbank-login-secure-account.xn--vler-qoa.hedmark.no"},
      {"nordbank-login-secure-account.sande.xn--mre-og-romsdal-qqb.no",
       "evilbank-login-secure-account.sande.xn--mre-og-romsdal-qqb.no"},
  };
}

}  // namespace tamsel_ui::testing
