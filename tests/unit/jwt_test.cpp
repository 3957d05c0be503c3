/*
 * Tests for verifyToken, which checks an HMAC-signed JWT against a key and a given time and
 * returns its sub claim as a boost::json::value. They also cover VerifiedTokens, a size-bounded
 * memory of verified tokens that must give the same answers as verifyToken. Tokens are built by
 * the test support signer from raw header and claims JSON, so malformed headers and claims can
 * still carry valid signatures. Every call uses the fixed time kNow, which makes the exp and nbf
 * boundaries exact.
 */
#include "internal/middleware/jwt.h"
#include "internal/middleware/verified_tokens.h"

#include "tests/support/tokens.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using search::middleware::verifyToken;

// A fixed clock, so exp and nbf cases sit exactly on or beside their boundaries whatever the real
// time is.
constexpr std::time_t kNow = 1800000000;
const std::string kKey = "test-secret";

// A token with the given header and claims JSON, signed with `alg`.
std::string token(const std::string& header, const std::string& claims,
                  const std::string& alg = "HS256", const std::string& key = kKey) {
  // The header text is signed as given, while `alg` picks the HMAC actually used, so the two can
  // be made to disagree.
  return search::test::signedToken(header, claims, key, alg);
}

std::string b64url(std::string_view in) { return search::test::base64Url(in); }

const std::string kHS256 = R"({"alg":"HS256","typ":"JWT"})";

std::string claimsWith(const std::string& extra) {
  // claimsWith("") gives {"sub":"u1"}, and claimsWith("\"exp\":5") gives {"sub":"u1","exp":5}.
  return R"({"sub":"u1")" + (extra.empty() ? "" : "," + extra) + "}";
}

TEST(Jwt, AcceptedTokens) {
  // Accepted cases show that exp must be later than now and may be fractional (kNow+1.9), that exp
  // 0 is treated as absent, that nbf equal to now is fine, and that other claims of any kind are
  // ignored.
  struct Case {
    const char* name;
    std::string token;
  } cases[] = {
      {"HS256 without exp", token(kHS256, claimsWith(""))},
      {"HS384", token(R"({"alg":"HS384"})", claimsWith(""), "HS384")},
      {"HS512", token(R"({"alg":"HS512"})", claimsWith(""), "HS512")},
      {"exp one minute ahead", token(kHS256, claimsWith("\"exp\":" + std::to_string(kNow + 60)))},
      {"exp with fraction ahead",
       token(kHS256, claimsWith("\"exp\":" + std::to_string(kNow + 1) + ".9"))},
      {"exp 0 counts as absent", token(kHS256, claimsWith(R"("exp":0)"))},
      {"nbf now", token(kHS256, claimsWith("\"nbf\":" + std::to_string(kNow)))},
      {"nbf 0", token(kHS256, claimsWith(R"("nbf":0.0)"))},
      {"other claims ignored", token(kHS256, claimsWith(R"("aud":5,"iss":null,"iat":"x")"))},
  };
  for (const auto& c : cases) {
    auto r = verifyToken(c.token, kKey, kNow);
    EXPECT_TRUE(r.ok()) << c.name << ": " << (r.ok() ? "" : r.error().message);
  }
}

TEST(Jwt, RefusedTokens) {
  std::string good = token(kHS256, claimsWith(""));
  // Hand-built with an empty third part, since the signer cannot produce an unsigned token.
  std::string noneHeader = b64url(R"({"alg":"none"})") + "." + b64url(claimsWith("")) + ".";
  // Refused cases: exp equal to now fails, as do exp or nbf given as text or null, and an alg that
  // is missing, lower case, numeric, asymmetric or different from the signing hash. Base64 padding
  // or '+'/'/' characters fail, and so does a token of 20000 characters.
  struct Case {
    const char* name;
    std::string token;
  } cases[] = {
      {"empty", ""},
      {"two parts", good.substr(0, good.rfind('.'))},
      {"four parts", good + ".x"},
      {"other key", token(kHS256, claimsWith(""), "HS256", "other")},
      {"alg none, empty signature", noneHeader},
      {"RS256 header", token(R"({"alg":"RS256"})", claimsWith(""))},
      {"ES256 header", token(R"({"alg":"ES256"})", claimsWith(""))},
      {"alg mismatch (HS384 header, SHA-256 signature)",
       token(R"({"alg":"HS384"})", claimsWith(""))},
      {"lower-case alg", token(R"({"alg":"hs256"})", claimsWith(""))},
      {"missing alg", token(R"({"typ":"JWT"})", claimsWith(""))},
      {"numeric alg", token(R"({"alg":256})", claimsWith(""))},
      {"padding", good + "="},
      {"padding in claims", b64url(kHS256) + "." + b64url(claimsWith("")) + "==." + "x"},
      {"standard base64 characters", token(kHS256, claimsWith("")) + "+/"},
      {"header not JSON", b64url("nope") + "." + b64url(claimsWith("")) + "." + "sig"},
      {"claims not an object", token(kHS256, "[1]")},
      {"header an array", token("[]", claimsWith(""))},
      {"exp one second ago", token(kHS256, claimsWith("\"exp\":" + std::to_string(kNow - 1)))},
      {"exp exactly now", token(kHS256, claimsWith("\"exp\":" + std::to_string(kNow)))},
      {"exp as text", token(kHS256, claimsWith("\"exp\":\"" + std::to_string(kNow + 60) + "\""))},
      {"exp null", token(kHS256, claimsWith(R"("exp":null)"))},
      {"nbf one minute ahead", token(kHS256, claimsWith("\"nbf\":" + std::to_string(kNow + 60)))},
      {"nbf as text", token(kHS256, claimsWith(R"("nbf":"0")"))},
      {"truncated signature", good.substr(0, good.size() - 2)},
      {"huge token", std::string(20000, 'a') + ".b.c"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(verifyToken(c.token, kKey, kNow).ok()) << c.name;
  }
}

TEST(Jwt, SignatureWithNonZeroTrailingBitsIsRefused) {
  std::string good = token(kHS256, claimsWith(""));
  // 32-byte HMAC → 43 characters; the last carries 2 unused bits.
  char& last = good.back();
  std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  auto idx = alphabet.find(last);
  // The signer leaves those bits zero, so the index is a multiple of 4 (at most 60), and idx + 1
  // is still a valid character. It differs only in the unused bits, so the signature bytes stay
  // the same, yet the token must be refused.
  ASSERT_EQ(idx % 4, 0u);
  last = alphabet[idx + 1];
  EXPECT_FALSE(verifyToken(good, kKey, kNow).ok());
}

// sub comes back as decoded: a number as a double (42.0), and a missing sub as null while the
// token still verifies.
TEST(Jwt, SubjectIsReturnedAsDecoded) {
  auto text = verifyToken(token(kHS256, R"({"sub":"user-42"})"), kKey, kNow);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text.value(), boost::json::value("user-42"));

  auto number = verifyToken(token(kHS256, R"({"sub":42})"), kKey, kNow);
  ASSERT_TRUE(number.ok());
  EXPECT_TRUE(number->is_double());
  EXPECT_EQ(number->get_double(), 42.0);

  auto none = verifyToken(token(kHS256, R"({"name":"x"})"), kKey, kNow);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->is_null());
}

}  // namespace

namespace {

TEST(Jwt, DevelopmentTokensVerify) {
  // Tokens from signHs256 must match the test signer byte for byte with the header
  // {"alg":"HS256","typ":"JWT"}. They verify until now reaches their exp, 1800000060 (kNow + 60),
  // at which point they are refused.
  auto token = search::middleware::signHs256(R"({"sub":"dev","exp":1800000060})", kKey);
  auto sub = verifyToken(token, kKey, kNow);
  ASSERT_TRUE(sub.ok());
  EXPECT_EQ(sub.value(), boost::json::value("dev"));
  EXPECT_EQ(token, search::test::signedToken(R"({"alg":"HS256","typ":"JWT"})",
                                             R"({"sub":"dev","exp":1800000060})", kKey));
  EXPECT_FALSE(verifyToken(token, kKey, 1800000060).ok());
}

}  // namespace

namespace {

using search::middleware::VerifiedTokens;

// Whatever it remembers, the memory of verified tokens answers what
// verifyToken answers for the same token, key and time.
TEST(VerifiedTokens, AnswersWhatVerifyTokenAnswers) {
  // Each step also runs verifyToken and compares answers, so remembering must not change the
  // result for a tampered token of the same length, a different key, or a later time at which exp
  // or nbf changes the outcome.
  const std::string good = token(kHS256, claimsWith(""));
  const std::string expiring = token(kHS256, claimsWith("\"exp\":" + std::to_string(kNow + 10)));
  const std::string early = token(kHS256, claimsWith("\"nbf\":" + std::to_string(kNow + 10)));
  std::string tampered = good;
  // Changes one signature character while keeping the length; the comparison with 'A' makes sure
  // the new character really differs.
  tampered[tampered.size() - 2] = tampered[tampered.size() - 2] == 'A' ? 'B' : 'A';
  struct Step {
    const std::string* token;
    std::string key;
    std::time_t now;
  };
  const Step steps[] = {
      {&good, kKey, kNow},        {&good, kKey, kNow},           // remembered
      {&tampered, kKey, kNow},                                   // same length, other bytes
      {&good, "other-key", kNow}, {&good, kKey, kNow},           // only under its own key
      {&expiring, kKey, kNow},    {&expiring, kKey, kNow + 10},  // expired since
      {&early, kKey, kNow},       {&early, kKey, kNow + 10},     // valid since
      {&early, kKey, kNow},
  };
  // A budget of 1 MiB, large enough that nothing is evicted during these steps.
  VerifiedTokens verified(1 << 20);
  for (const auto& [tok, key, now] : steps) {
    auto expected = verifyToken(*tok, key, now);
    auto got = verified.verify(*tok, key, now);
    ASSERT_EQ(got.ok(), expected.ok()) << *tok << " at " << now;
    if (got.ok()) {
      EXPECT_EQ(got.value(), expected.value());
    } else {
      EXPECT_EQ(got.error().message, expected.error().message);
    }
  }
  // At least good and one of the timed tokens must have been remembered, so the comparisons above
  // did pass through remembered entries.
  EXPECT_GE(verified.size(), 2u);
}

TEST(VerifiedTokens, KeepsOnlyVerifiedTokensWithinItsBytes) {
  VerifiedTokens verified(4096);
  for (int i = 0; i < 200; ++i) {
    // Failed tokens are never remembered, so 200 failures leave the memory empty.
    EXPECT_FALSE(verified.verify("not.a." + std::to_string(i), kKey, kNow).ok());
  }
  EXPECT_EQ(verified.size(), 0u);
  for (int i = 0; i < 200; ++i) {
    auto t = token(kHS256, claimsWith("\"n\":" + std::to_string(i)));
    ASSERT_TRUE(verified.verify(t, kKey, kNow).ok());
    // Each token is a little longer than the last as i grows, and count times the current length
    // must stay within the 4096-byte budget, so old entries have to be dropped to make room.
    EXPECT_LE(verified.size() * t.size(), 4096u);
  }
  EXPECT_GT(verified.size(), 0u);
}

}  // namespace
