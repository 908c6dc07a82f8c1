#pragma once
// Pairs of host names whose registrable domains differ: every surface that
// shows a host name draws each pair apart, at every width it gives the name,
// with the registrable domain whole and at a legible size.

#include <string>
#include <string_view>
#include <vector>

namespace tamsel_ui::testing {

struct NativeHostPair {
  std::string one, other;
};

inline std::vector<NativeHostPair> nativeHostPairs() {
  const std::string label62 = std::string(58, 'v') + "-abc";  // with a first letter, the longest legal label
  std::string punycode;
  for (int i = 0; i < 15; ++i) punycode += "xn--80ak6aa92e.";
  // Letters each carrying three marks, which take no width: where a line's
  // end is kept by counting characters, the cut falls inside the label.
  std::string marked;
  for (int i = 0; i < 15; ++i) marked += "j\u0301\u0301\u0301";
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
      // What draws nothing, reorders what follows or draws blank.
      {"\u202Emoc.knab", "bank.com"},  // right-to-left override
      {"\u202Emoc.knab\u202C", "bank.com"},
      {"\u2067moc.knab\u2069", "bank.com"},  // right-to-left isolate
      {"bank.com\u200B", "bank.com"},        // zero-width space
      {"ba\u200Bnk.com", "bank.com"},
      {"bank.com\u200D", "bank.com"},      // zero-width joiner
      {"bank.com\u200E", "bank.com"},      // left-to-right mark
      {"bank.com\u061C", "bank.com"},      // Arabic letter mark
      {"bank.com\u00AD", "bank.com"},      // soft hyphen
      {"bank.com\u034F", "bank.com"},      // combining grapheme joiner
      {"bank.com\u2060", "bank.com"},      // word joiner
      {"bank.com\uFEFF", "bank.com"},      // byte order mark
      {"bank.com\uFE0F", "bank.com"},      // variation selector
      {"bank.com\U000E0020", "bank.com"},  // tag space
      {"bank.com\u2800", "bank.com"},      // blank braille cell
      {"bank.com\u3164", "bank.com"},      // Hangul filler
      {"ba\uFFA0nk.com", "bank.com"},      // halfwidth Hangul filler
      // What joins into another character: an accent after its letter, the
      // conjoining letters of a Hangul syllable, a sign and its letter, and
      // a stroke through a letter.
      {"cafe\u0301.com", "caf\u00E9.com"},
      {"\u1100\u1161.com", "\uAC00.com"},
      {"\u212Bngstrom.com", "\u00C5ngstrom.com"},
      {"bo\u0338.com", "b\u00F8.com"},
      {"a" + marked + ".com", "b" + marked + ".com"},
      // Letters of other scripts that draw as Latin ones: one among Latin
      // letters, and whole labels of them in one script.
      {"ex\u0430mplebank.com", "examplebank.com"},                 // Cyrillic a
      {"examplebank-l\u03BFgin.com", "examplebank-login.com"},     // Greek o
      {"h\u0585me-examplebank.com", "home-examplebank.com"},       // Armenian o
      {"\u0440\u0430\u0440\u0430\u0443\u0430.com", "papaya.com"},  // all Cyrillic
      {"\u0455\u0441\u043E\u0440\u0435-24.com", "scope-24.com"},
      {"\u03BF\u03BD\u03BF.com", "ovo.com"},  // all Greek
      {"www.\u0435\u0445\u0430\u0441\u0442.com", "www.exact.com"},
  };
}

// Pairs whose labels the bidirectional algorithm reorders: a right-to-left
// label drawn as a whole line runs from the right ("א.com" drew as
// "com.א"), and digits after a right-to-left label join its run
// ("a.א.1.com" drew as "a.1.א.com"). Before labels were laid out in the
// host's order, the pairs of a label before and after a top-level domain
// and of digits beside a label drew alike on the tab card, in site options,
// in history and on the kit's line, and those with digits in the fullscreen
// warning too; the others are their kin.
inline std::vector<NativeHostPair> nativeReorderedHostPairs() {
  return {
      // A right-to-left label before a top-level domain, and after one.
      {"\u05D0.com", "com.\u05D0"},
      {"\u05E9\u05DC\u05D5\u05DD.com", "com.\u05E9\u05DC\u05D5\u05DD"},
      {"\u0645\u062B\u0627\u0644.com", "com.\u0645\u062B\u0627\u0644"},
      {"www.\u05D0.com", "www.com.\u05D0"},
      // Digits next to right-to-left labels: European, Persian and Arabic ones.
      {"a.\u05D0.1.com", "a.1.\u05D0.com"},
      {"a.\u0628.1.com", "a.1.\u0628.com"},
      {"a.\u0628.\u06F1.com", "a.\u06F1.\u0628.com"},
      {"a.\u05D0.\u0661.com", "a.\u0661.\u05D0.com"},
      {"\u05D0.1.com", "1.\u05D0.com"},
      {"login.\u05D0\u05D1.22.com", "login.22.\u05D0\u05D1.com"},
      // Right-to-left labels side by side.
      {"a.\u05D0.\u05D1.com", "a.\u05D1.\u05D0.com"},
      // European and Arabic digits in one label, which the algorithm orders
      // alike.
      {"\u05D0"
       "1\u0661-1.com",
       "\u05D0"
       "1-1\u0661.com"},
      {"\u0628"
       "1\u0661-1.com",
       "\u0628"
       "1-1\u0661.com"},
  };
}

// Pairs that draw alike where each label shows as written: digits of two
// sets with one shape (Arabic-Indic and Extended Arabic-Indic zero to three
// and seven to nine), letters and marks of one script that draw alike or
// all but alike, a mark after a digit that draws where it would on the
// letter beside it, and punctuation of the right-to-left classes beside the
// hyphen it draws as. Each pair drew alike on the kit's line before such
// labels showed in their ASCII form.
inline std::vector<NativeHostPair> nativeOneShapeHostPairs() {
  return {
      // Digits alone, after letters, and in a label before the registrable one.
      {"\u0661\u0662\u0663.com", "\u06F1\u06F2\u06F3.com"},
      {"\u0661\u0660\u0667\u0668\u0669.com", "\u06F1\u06F0\u06F7\u06F8\u06F9.com"},
      {"\u0627\u0644\u0661\u0662\u0663.com", "\u0627\u0644\u06F1\u06F2\u06F3.com"},
      {"bank.\u0661\u0662.com", "bank.\u06F1\u06F2.com"},
      // Yeh and Farsi yeh, alef maksura and Farsi yeh, kaf and keheh, heh
      // and ae, heh and heh doachashmee, holam and holam haser for vav.
      {"\u0628\u064A\u062A.com", "\u0628\u06CC\u062A.com"},
      {"\u0628\u0649.com", "\u0628\u06CC.com"},
      {"\u0643\u062A\u0628.com", "\u06A9\u062A\u0628.com"},
      {"\u0628\u0647.com", "\u0628\u06D5.com"},
      {"\u0647\u0628.com", "\u06BE\u0628.com"},
      {"\u05D5\u05B9\u05D1.com", "\u05D5\u05BA\u05D1.com"},
      // All but alike: feh and dotless feh, sheva and meteg, qamats and
      // qamats qatan.
      {"\u0641\u0628.com", "\u06A1\u0628.com"},
      {"\u05D0\u05B0.com", "\u05D0\u05BD.com"},
      {"\u05D1\u05B8\u05D9\u05EA.com", "\u05D1\u05C7\u05D9\u05EA.com"},
      // A Hebrew point after a digit, and on the letter before it.
      {"\u05D1"
       "1\u05B0.com",
       "\u05D1\u05B0"
       "1.com"},
      {"\u05D0"
       "1\u05B0\u05D1.com",
       "\u05D0\u05B0"
       "1\u05D1.com"},
      // The maqaf, a hyphen at the letters' top.
      {"\u05D0\u05BE\u05D1.com", "\u05D0-\u05D1.com"},
  };
}

// The text of a host line without the mark and isolates that keep its labels
// in the host's order (a host's own show as escapes).
inline std::string withoutOrderMarks(std::string text) {
  for (const std::string_view mark : {"\u200E", "\u2067", "\u2069"})
    for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark)) text.erase(at, mark.size());
  return text;
}

// Every table: every surface that shows a host name draws each pair apart.
inline std::vector<NativeHostPair> everyNativeHostPair() {
  std::vector<NativeHostPair> pairs = nativeHostPairs();
  for (auto& pair : nativeReorderedHostPairs()) pairs.push_back(std::move(pair));
  for (auto& pair : nativeOneShapeHostPairs()) pairs.push_back(std::move(pair));
  return pairs;
}

}  // namespace tamsel_ui::testing
