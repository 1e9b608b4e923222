// What the prompt modal shows and answers, as tables without a window: the two-factor
// line and links in each mode, the code as sent, the team label, and which certificates
// a Revoke names when flags and rows differ in number.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvane/app/prompt_views.hpp"

using namespace corvane;
using worker::PromptRequest;
using worker::TwoFactorAnswer;
using worker::TwoFactorPrompt;

namespace {

// A link as "label -> answer" for readable failures.
std::string describe(const app::TwoFactorLink& link) {
  // The last return stands for Cancel. An alternative added to the variant would also read
  // "Cancel" here until it gets a branch of its own.
  std::string answer = std::visit(
      [](const auto& a) -> std::string {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, TwoFactorAnswer::TextTo>) return "TextTo " + std::to_string(a.id);
        if constexpr (std::is_same_v<A, TwoFactorAnswer::SendToDevices>) return "SendToDevices";
        if constexpr (std::is_same_v<A, TwoFactorAnswer::SendAgain>) return "SendAgain";
        if constexpr (std::is_same_v<A, TwoFactorAnswer::Code>) return "Code " + a.code;
        return "Cancel";
      },
      link.answer.value);
  return link.label + " -> " + answer;
}

// Keeps the order, so comparing the result checks the order of the links as well.
std::vector<std::string> describe(const std::vector<app::TwoFactorLink>& links) {
  std::vector<std::string> out;
  for (const auto& link : links) out.push_back(describe(link));
  return out;
}

// The last field is the id that a TextTo answer carries and that text_target is compared with.
TwoFactorPrompt question_with_two_numbers() {
  TwoFactorPrompt q;
  q.trusted_numbers = {{"+44 •••• ••••01", "01", "sms", 1}, {"+1 (•••) •••-••02", "02", "sms", 2}};
  return q;
}

}  // namespace

// Text mode puts the link to the devices first and leaves out the number just used, since "Send
// again" covers it. After a failed method "Send again" goes and the other ways stay.
TEST(TwoFactorView, SentLineAndLinksFollowTheModeAndTheTarget) {
  struct Case {
    const char* name;
    bool by_text;
    // Matched against the ids 1 and 2 of the question. The 9 in the table matches neither, so the
    // line names no number and both numbers stay on offer.
    std::optional<std::uint32_t> target;
    bool choose_method;
    std::string line;
    std::vector<std::string> links;
  };
  const std::vector<Case> cases = {
      {"pushed to the devices", false, std::nullopt, false, "Enter the code Apple sent to your Apple devices.",
       {"Text +44 •••• ••••01 -> TextTo 1", "Text +1 (•••) •••-••02 -> TextTo 2", "Send again -> SendAgain"}},
      {"texted to a number it has", true, 2, false, "Enter the code Apple sent by text to +1 (•••) •••-••02.",
       {"Send to my devices -> SendToDevices", "Text +44 •••• ••••01 -> TextTo 1", "Send again -> SendAgain"}},
      {"texted to a number it lacks", true, 9, false, "Enter the code Apple sent by text.",
       {"Send to my devices -> SendToDevices", "Text +44 •••• ••••01 -> TextTo 1",
        "Text +1 (•••) •••-••02 -> TextTo 2", "Send again -> SendAgain"}},
      {"text mode without a target", true, std::nullopt, false, "Enter the code Apple sent by text.",
       {"Send to my devices -> SendToDevices", "Text +44 •••• ••••01 -> TextTo 1",
        "Text +1 (•••) •••-••02 -> TextTo 2", "Send again -> SendAgain"}},
      {"the last method failed", false, std::nullopt, true, "Enter the code Apple sent to your Apple devices.",
       {"Text +44 •••• ••••01 -> TextTo 1", "Text +1 (•••) •••-••02 -> TextTo 2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TwoFactorPrompt q = question_with_two_numbers();
    q.by_text = c.by_text;
    q.text_target = c.target;
    q.choose_method = c.choose_method;
    const app::TwoFactorView view = app::two_factor_view(q, "");
    EXPECT_EQ(view.sent_line, c.line);
    EXPECT_EQ(describe(view.links), c.links);
    EXPECT_EQ(view.error, std::nullopt);
  }
}

// The one prompt is changed step by step: it starts in push mode, then switches to text with a
// target that no number matches, and is still in text mode when choose_method is set.
TEST(TwoFactorView, NoTrustedNumbersLeavesOnlyWhatNeedsNone) {
  TwoFactorPrompt q;
  EXPECT_EQ(describe(app::two_factor_view(q, "").links), std::vector<std::string>{"Send again -> SendAgain"});
  q.by_text = true;
  q.text_target = 4;
  EXPECT_EQ(describe(app::two_factor_view(q, "").links),
            (std::vector<std::string>{"Send to my devices -> SendToDevices", "Send again -> SendAgain"}));
  q.choose_method = true;
  EXPECT_EQ(describe(app::two_factor_view(q, "").links),
            std::vector<std::string>{"Send to my devices -> SendToDevices"});
}

TEST(TwoFactorView, ThePreviousErrorIsShownAsItCame) {
  TwoFactorPrompt q = question_with_two_numbers();
  q.last_error = "Incorrect verification code. %s ##x";
  // A printf-style format would swallow the "%s", so the text must reach the view as plain data;
  // the "##x" has to survive as well.
  EXPECT_EQ(app::two_factor_view(q, "").error, "Incorrect verification code. %s ##x");
}

TEST(TwoFactorView, ContinueNeedsMoreThanWhiteSpaceAndTheCodeGoesTrimmed) {
  struct Case {
    const char* typed;
    std::optional<std::string> sent;
  };
  // Trimming goes by Unicode white space, some of which takes several bytes in UTF-8, so a test
  // byte by byte would miss it. A blank inside the code stays: "12 34" is sent as typed.
  const std::vector<Case> cases = {
      {"123456", "123456"},
      {" 123456 ", "123456"},
      {"\t123456\n", "123456"},
      {"\u00a0123456\u3000", "123456"},  // no-break and ideographic spaces, as pasted
      {"12 34", "12 34"},
      {"", std::nullopt},
      {"      ", std::nullopt},
      {" \t\r\n", std::nullopt},
      {"\u2003\u00a0", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    EXPECT_EQ(app::entered_code(c.typed), c.sent);
    // The button and the answer are checked on the same input, so Continue is enabled exactly when
    // there is a code to send.
    EXPECT_EQ(app::two_factor_view(TwoFactorPrompt{}, c.typed).continue_enabled, c.sent.has_value());
  }
}

TEST(TeamLabel, NameThenTheIdAfterTwoBlanks) {
  EXPECT_EQ(app::team_label(PromptRequest::TeamRow{"TEAM000001", "Jo Doe"}), "Jo Doe  (TEAM000001)");
  // A team without a name is offered under its id.
  EXPECT_EQ(app::team_label(PromptRequest::TeamRow{"TEAM000002", "TEAM000002"}), "TEAM000002  (TEAM000002)");
  // The name goes into the label unchanged, even where it looks like a format.
  EXPECT_EQ(app::team_label(PromptRequest::TeamRow{"T3", "%s ##x ###y"}), "%s ##x ###y  (T3)");
}

// Flags and rows are paired by position, and what has no partner is ignored. With flags {false,
// false, true, true, true} and three rows only "s3" is answered; with {false, true} the third row
// counts as not ticked.
TEST(RevokeAnswer, TickedRowsInRowOrderPairedUpToTheShorterList) {
  // The first two share a name, so only the serial number can tell which of them is meant.
  const std::vector<PromptRequest::CertificateRow> rows = {
      {"s1", "Corvane on laptop"}, {"s2", "Corvane on laptop"}, {"s3", "AltStore on desk"}};
  struct Case {
    const char* name;
    std::vector<PromptRequest::CertificateRow> rows;
    std::vector<bool> flags;
    std::vector<std::string> serials;
  };
  const std::vector<Case> cases = {
      {"first and third", rows, {true, false, true}, {"s1", "s3"}},
      {"none ticked", rows, {false, false, false}, {}},
      {"all ticked", rows, {true, true, true}, {"s1", "s2", "s3"}},
      {"more flags than rows", rows, {false, false, true, true, true}, {"s3"}},
      {"fewer flags than rows", rows, {false, true}, {"s2"}},
      {"no flags", rows, {}, {}},
      {"no rows", {}, {true, true}, {}},
      // A certificate without a serial number cannot be revoked: its flag never answers "".
      {"a ticked row without serial", {{"s1", "a"}, {"", "certificate on an unknown machine"}, {"s3", "b"}},
       {true, true, true}, {"s1", "s3"}},
      {"only a row without serial ticked", {{"", "certificate on an unknown machine"}}, {true}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(app::revoke_answer(c.rows, c.flags), c.serials);
    // The rule for a single row must agree with revoke_answer, which passes over a ticked row when
    // its serial number is empty.
    for (const auto& row : c.rows) EXPECT_EQ(app::revocable(row), !row.serial_number.empty());
  }
}
