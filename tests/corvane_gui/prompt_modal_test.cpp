// The prompt modal in the whole frame on a headless ImGui context: real prompt channels
// and one-shot replies, the App of the logic tests, and clicks and keys on the items the
// probe found. What reaches the asking job is read from its reply.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <string>
#include <vector>

#include "corvane/gui/frame.hpp"
#include "tests/support/app_harness.hpp"
#include "tests/support/headless_imgui.hpp"

namespace gui = corvane::gui;
namespace app = corvane::app;
namespace async = platform::async;
namespace worker = corvane::worker;
using corvane::testing::AppHarness;
using worker::PromptRequest;
using worker::TwoFactorAnswer;
using worker::TwoFactorPrompt;

namespace {

using TwoFactorReply = async::Oneshot<TwoFactorAnswer>::Receiver;
using TeamReply = async::Oneshot<std::optional<std::string>>::Receiver;
using RevokeReply = async::Oneshot<std::optional<std::vector<std::string>>>::Receiver;

// A question whose code already went by text to the number with id 2, so the dialog offers "Text"
// links for ids 1 and 3 but none for 2.
TwoFactorPrompt texted_to_second() {
  TwoFactorPrompt q;
  q.trusted_numbers = {{"+44 •••• ••••01", "01", "sms", 1}, {"+1 (•••) •••-••02", "02", "sms", 2},
                       {"+33 •• •• •• •03", "03", "sms", 3}};
  q.text_target = 2;
  q.by_text = true;
  return q;
}

// The ask_ helpers put a request on the app's prompt channel, draw it and return the receiving end
// of its reply. A test then works the dialog through the probe's items and reads the answer with
// try_receive.
class PromptModal : public corvane::testing::HeadlessImGui {
 protected:
  static constexpr int kEnterKey = 13;

  void SetUp() override {
    HeadlessImGui::SetUp();
    // press_enter and press set KeysDown by this index; the KeyMap entry is what tells ImGui that
    // the index means Enter.
    ImGui::GetIO().KeyMap[ImGuiKey_Enter] = kEnterKey;
    h.create();
    h.jobs->clear();
    draw();  // a frame without dialogs: the keyboard holds nothing of an earlier test's
  }

  void body() { gui::update(*h.app, images, state); }
  void draw(ImVec2 mouse = kNowhere, bool down = false) {
    raw_frame(mouse, down, [&] { body(); });
  }
  void click(std::string_view label, std::string_view kind) {
    click_item(label, kind, [&] { body(); });
  }
  // Clicks the `i`th check-box row of the list.
  void click_row(int i) {
    // Rows are picked by position because two of kCertificates share a label. The centre is copied
    // out first, so no pointer into the probe's items is held across the frames below.
    const ImVec2 at = items_of("check_box").at(i)->centre();
    // Hover, press and release at one spot, then a frame with the mouse away, so that the dialog
    // is drawn again with the new state before a test reads it.
    draw(at);
    draw(at, true);
    draw(at);
    draw();
  }
  // Focuses the code field and types `text` into it.
  void type_code(const char* text) {
    // The probe knows the code field by the label "000000". The click has to come first: ImGui
    // gives typed characters to the field that has the keyboard.
    click("000000", "field");
    ImGui::GetIO().AddInputCharactersUTF8(text);
    draw();
  }
  // One frame with Enter down, then one with it up.
  void press_enter(ImVec2 mouse = kNowhere, bool down = false) {
    ImGui::GetIO().KeysDown[kEnterKey] = true;
    // ImGui counts a key as newly pressed when it goes from up to down, so the frame with Enter up
    // is needed before another Enter can count.
    draw(mouse, down);
    ImGui::GetIO().KeysDown[kEnterKey] = false;
    draw(mouse, down);
  }
  // A frame with `key` down, then two with it up.
  void press(int key) {
    ImGui::GetIO().KeysDown[key] = true;
    // Escape is told to raw_frame by its last argument as well as by KeysDown; other keys go by
    // KeysDown alone.
    raw_frame(kNowhere, false, [&] { body(); }, key == kEscapeKey);
    ImGui::GetIO().KeysDown[key] = false;
    draw();
    draw();
  }
  // The label of the control that has the keyboard ("" when none has it).
  std::string focused() const {
    // The probe records the keyboard's holder as an item of its own, of kind "focus", which
    // carries the label of the control.
    for (const auto& i : probe.items()) {
      if (i.kind == "focus") return i.label;
    }
    return "";
  }
  // Looks up an item of the last drawn frame. Callers read the reference at once, before they draw
  // again.
  const gui::ProbedItem& item(std::string_view label, std::string_view kind) {
    const gui::ProbedItem* found = probe.find(label, kind);
    if (found == nullptr) {
      ADD_FAILURE() << "no " << kind << " \"" << label << "\"";
      // A missing item fails the test but does not crash it: the caller gets an empty item, static
      // so that the returned reference stays valid.
      static const gui::ProbedItem none;
      return none;
    }
    return *found;
  }
  // Gives the items in the order the probe lists them, which the tests use as row numbers. Fetch
  // them again after a click, as the team test does, to see the new states.
  std::vector<const gui::ProbedItem*> items_of(std::string_view kind) {
    std::vector<const gui::ProbedItem*> out;
    for (const auto& i : probe.items()) {
      if (i.kind == kind) out.push_back(&i);
    }
    return out;
  }
  ImRect prompt_rect() {
    ImGuiWindow* w = ImGui::FindWindowByName(gui::kPromptWindow);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one. Without a window the caller gets an empty rectangle.
    EXPECT_NE(w, nullptr);
    return w ? w->Rect() : ImRect();
  }

  // The sending end moves into the request and the receiving end goes to the test, as it would to
  // the job that asks. Two frames let the app take up the prompt and draw it.
  TwoFactorReply ask_code(TwoFactorPrompt question = {}) {
    auto [reply, answer] = async::make_oneshot<TwoFactorAnswer>();
    EXPECT_TRUE(h.app->worker.prompts.send(PromptRequest{PromptRequest::TwoFactor{std::move(question), std::move(reply)}}));
    draw();
    draw();
    // A structured binding is not moved implicitly on return, so the move has to be written out.
    return std::move(answer);
  }
  // The answer is itself an optional: a team id, or nothing for a cancel. try_receive wraps it in
  // another, whose emptiness means that no answer has come yet.
  TeamReply ask_team(std::vector<PromptRequest::TeamRow> teams) {
    auto [reply, answer] = async::make_oneshot<std::optional<std::string>>();
    EXPECT_TRUE(h.app->worker.prompts.send(PromptRequest{PromptRequest::ChooseTeam{std::move(teams), std::move(reply)}}));
    draw();
    draw();
    return std::move(answer);
  }
  // Answers with the serials of the ticked rows, or an empty optional for a cancel; the two layers
  // of optional read as in ask_team.
  RevokeReply ask_revoke(std::vector<PromptRequest::CertificateRow> rows) {
    auto [reply, answer] = async::make_oneshot<std::optional<std::vector<std::string>>>();
    EXPECT_TRUE(h.app->worker.prompts.send(
        PromptRequest{PromptRequest::RevokeCertificates{std::move(rows), std::move(reply)}}));
    draw();
    draw();
    return std::move(answer);
  }

  AppHarness h;
  gui::Images images;
  gui::FrameState state;
};

// The first two rows share a label on purpose: only the position and the serial tell them apart,
// so a mix-up of equal labels would show in the tests.
const std::vector<PromptRequest::CertificateRow> kCertificates = {
    {"s1", "Corvane on laptop"}, {"s2", "Corvane on laptop"}, {"s3", "AltStore on desk"}};

}  // namespace

TEST_F(PromptModal, TheCodeGoesWithoutItsBlanksByContinueAndByEnter) {
  {
    TwoFactorReply reply = ask_code();
    type_code(" 123456 ");
    // The prompt keeps the text as typed, all eight characters; the blanks come off when the
    // answer is made, which holds the six digits.
    EXPECT_EQ(h.app->current_prompt->code, " 123456 ");
    EXPECT_TRUE(item("Continue", "button").enabled);
    click("Continue", "button");
    EXPECT_FALSE(h.app->current_prompt);
    EXPECT_EQ(reply.try_receive(), TwoFactorAnswer{TwoFactorAnswer::Code{"123456"}});
  }
  {
    TwoFactorReply reply = ask_code();
    type_code(" 123456 ");
    press_enter();
    EXPECT_FALSE(h.app->current_prompt);
    EXPECT_EQ(reply.try_receive(), TwoFactorAnswer{TwoFactorAnswer::Code{"123456"}});
  }
}

// One prompt lasts through both rounds, first with nothing typed and then with three blanks, and
// has to survive a click on the disabled button and an Enter in each.
TEST_F(PromptModal, ABlankCodeNeitherContinuesNorEnters) {
  TwoFactorReply reply = ask_code();
  for (const char* typed : {"", "   "}) {
    SCOPED_TRACE(typed);
    type_code(typed);
    EXPECT_FALSE(item("Continue", "button").enabled);
    click("Continue", "button");
    // Typing nothing only puts the keyboard back in the field after the click on the button, so
    // that Enter is tried there with the blanks still in it.
    type_code("");
    press_enter();
    ASSERT_TRUE(h.app->current_prompt);
  }
  // An empty result here means that neither round sent anything, not that a cancel was sent.
  EXPECT_FALSE(reply.try_receive());
}

TEST_F(PromptModal, CancelAnswersCancel) {
  TwoFactorReply reply = ask_code(texted_to_second());
  // A half-typed code must not leak into the answer: Cancel wins over the "123" in the field.
  type_code("123");
  click("Cancel", "button");
  EXPECT_FALSE(h.app->current_prompt);
  EXPECT_EQ(reply.try_receive(), TwoFactorAnswer{TwoFactorAnswer::Cancel{}});
}

TEST_F(PromptModal, EachLinkGivesItsAnswer) {
  struct Case {
    const char* shown;
    TwoFactorAnswer answer;
  };
  // TextTo carries the id of the trusted number, its last field, so the first link answers 1 and
  // the third 3.
  const std::vector<Case> cases = {
      {"Send to my devices", TwoFactorAnswer{TwoFactorAnswer::SendToDevices{}}},
      {"Text +44 •••• ••••01", TwoFactorAnswer{TwoFactorAnswer::TextTo{1}}},
      {"Text +33 •• •• •• •03", TwoFactorAnswer{TwoFactorAnswer::TextTo{3}}},
      {"Send again", TwoFactorAnswer{TwoFactorAnswer::SendAgain{}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    // An answer closes the prompt and uses up its one-shot, so each link needs a new question.
    TwoFactorReply reply = ask_code(texted_to_second());
    EXPECT_EQ(probe.find("Text +1 (•••) •••-••02", "link"), nullptr);  // the number it went to
    click(c.shown, "link");
    EXPECT_FALSE(h.app->current_prompt);
    EXPECT_EQ(reply.try_receive(), c.answer);
  }
}

TEST_F(PromptModal, EnterAndAClickInOneFrameGiveOneAnswer) {
  // Enter held while the mouse goes down and up on a button: the press takes the focus
  // from the field, so the button alone answers, once; the prompt queued behind shows
  // and stays unanswered.
  struct Case {
    const char* button;
    TwoFactorAnswer answer;
  };
  const std::vector<Case> cases = {
      {"Continue", TwoFactorAnswer{TwoFactorAnswer::Code{"123456"}}},
      {"Cancel", TwoFactorAnswer{TwoFactorAnswer::Cancel{}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.button);
    TwoFactorReply first = ask_code();
    auto [reply, second] = async::make_oneshot<TwoFactorAnswer>();
    // Sent directly instead of through ask_code, since the first prompt is still open: this one
    // waits in the channel until the first is answered.
    h.app->worker.prompts.send(PromptRequest{PromptRequest::TwoFactor{{}, std::move(reply)}});
    type_code(" 123456 ");
    const ImVec2 at = item(c.button, "button").centre();
    draw(at);
    // Set after the hover frame, so that Enter and the mouse button go down in the same frame.
    ImGui::GetIO().KeysDown[kEnterKey] = true;
    draw(at, true);
    draw(at, false);
    ImGui::GetIO().KeysDown[kEnterKey] = false;
    draw(at, false);
    draw();
    // The "Cancel" case tells the two apart: had Enter been taken first, the answer would be the
    // code 123456.
    EXPECT_EQ(first.try_receive(), c.answer);
    ASSERT_TRUE(h.app->current_prompt);  // the second
    // The second prompt starts with an empty field; neither the first one's text nor its click or
    // Enter carries over.
    EXPECT_EQ(h.app->current_prompt->code, "");
    EXPECT_FALSE(second.try_receive());
    // Clears the second prompt away, so that the next case's question is shown at once.
    click("Cancel", "button");
    EXPECT_FALSE(h.app->current_prompt);
  }
}

TEST_F(PromptModal, UseThisTeamWaitsForARadioAndSharedIdsChooseTogether) {
  TeamReply reply = ask_team({{"T1", "Jo Doe"}, {"T2", "Jo's Company"}, {"T1", "Jo Doe"}});
  EXPECT_FALSE(item("Use this team", "button").enabled);
  click("Use this team", "button");
  ASSERT_TRUE(h.app->current_prompt);

  // Click the third row, whose id the first shares.
  const auto radios = items_of("radio");
  ASSERT_EQ(radios.size(), 3u);
  // A team's label is its name, two spaces and the id in brackets.
  EXPECT_EQ(radios[1]->label, "Jo's Company  (T2)");
  const ImVec2 third = radios[2]->centre();
  draw(third);
  draw(third, true);
  draw(third);
  draw();
  // The choice is stored as an id, not as a row. Clicking the third row stores "T1", so the first
  // row, with the same id, shows as chosen too.
  EXPECT_EQ(h.app->current_prompt->chosen_team, "T1");
  const auto chosen = items_of("radio");
  ASSERT_EQ(chosen.size(), 3u);
  EXPECT_TRUE(chosen[0]->has_state("chosen"));
  EXPECT_FALSE(chosen[1]->has_state("chosen"));
  EXPECT_TRUE(chosen[2]->has_state("chosen"));
  EXPECT_TRUE(item("Use this team", "button").enabled);

  click("Use this team", "button");
  EXPECT_FALSE(h.app->current_prompt);
  EXPECT_EQ(reply.try_receive(), std::optional<std::optional<std::string>>("T1"));
}

TEST_F(PromptModal, TeamCancelAnswersNone) {
  TeamReply reply = ask_team({{"T1", "Jo Doe"}, {"T2", "Jo's Company"}});
  click("Jo's Company  (T2)", "radio");
  click("Cancel", "button");
  // in_place builds an outer optional that holds an empty inner one: an answer came, and it names
  // no team. A bare nullopt would mean that no answer came.
  EXPECT_EQ(reply.try_receive(), std::optional<std::optional<std::string>>(std::in_place, std::nullopt));
}

TEST_F(PromptModal, RevokeNamesTheTickedRowsAndWaitsWhileNoneIs) {
  RevokeReply reply = ask_revoke(kCertificates);
  EXPECT_FALSE(item("Revoke", "button").enabled);
  // Ticked and cleared again: disabled again.
  click_row(1);
  EXPECT_TRUE(item("Revoke", "button").enabled);
  click_row(1);
  EXPECT_FALSE(item("Revoke", "button").enabled);
  // A click on the disabled button must leave the prompt open, or the job would be told to revoke
  // an empty list.
  click("Revoke", "button");
  ASSERT_TRUE(h.app->current_prompt);

  click_row(0);
  click_row(2);
  const auto boxes = items_of("check_box");
  ASSERT_EQ(boxes.size(), 3u);
  EXPECT_TRUE(boxes[0]->has_state("checked"));
  EXPECT_FALSE(boxes[1]->has_state("checked"));  // the same label as the first, apart
  EXPECT_TRUE(boxes[2]->has_state("checked"));
  click("Revoke", "button");
  EXPECT_FALSE(h.app->current_prompt);
  const auto got = reply.try_receive();
  ASSERT_TRUE(got && *got);
  // Row 1 was ticked and cleared before, so only rows 0 and 2 count: "s1" and "s3", in list order.
  EXPECT_EQ(**got, (std::vector<std::string>{"s1", "s3"}));
}

// A certificate without a serial number is shown, but its row does not tick and "Revoke"
// never answers its empty serial.
TEST_F(PromptModal, ACertificateWithoutSerialCannotBeTicked) {
  RevokeReply reply = ask_revoke({{"s1", "Corvane on laptop"}, {"", "certificate on an unknown machine"}});
  ASSERT_EQ(items_of("check_box").size(), 2u);
  EXPECT_FALSE(item("certificate on an unknown machine", "check_box").enabled);
  click_row(1);
  EXPECT_FALSE(items_of("check_box").at(1)->has_state("checked"));
  EXPECT_FALSE(item("Revoke", "button").enabled);
  // With row 0 ticked "Revoke" is enabled, and a further click on row 1 must still add nothing:
  // the answer is "s1" alone, without an empty string beside it.
  click_row(0);
  click_row(1);
  EXPECT_TRUE(item("Revoke", "button").enabled);
  click("Revoke", "button");
  const auto got = reply.try_receive();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, (std::vector<std::string>{"s1"}));
}

TEST_F(PromptModal, RevokeCancelAnswersNone) {
  RevokeReply reply = ask_revoke(kCertificates);
  click("AltStore on desk", "check_box");
  click("Cancel", "button");
  const auto got = reply.try_receive();
  // The outer optional is set because the cancel was sent; the inner one is empty although a row
  // was ticked.
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
}

TEST_F(PromptModal, LongListsScrollAndLeaveTheButtonsInTheWindow) {
  for (ImVec2 screen : {ImVec2(600, 440), ImVec2(980, 680)}) {
    SCOPED_TRACE(screen.x);
    // Set before the question is asked, so that the dialog is laid out for this screen from its
    // first frame.
    ImGui::GetIO().DisplaySize = screen;
    std::vector<PromptRequest::CertificateRow> rows;
    for (int i = 1; i <= 24; ++i) rows.push_back({"s" + std::to_string(i), "Corvane on machine " + std::to_string(i)});
    RevokeReply reply = ask_revoke(rows);
    draw();
    const ImRect dialog = prompt_rect();
    EXPECT_GE(dialog.Min.y, 0);
    EXPECT_LE(dialog.Max.y, screen.y);
    for (const char* label : {"Revoke", "Cancel"}) {
      const gui::ProbedItem& button = item(label, "button");
      EXPECT_GE(button.min.y, dialog.Min.y) << label;
      EXPECT_LE(button.max.y, dialog.Max.y) << label;
    }
    // Only the rows that fit are drawn; the last is reached by scrolling.
    EXPECT_LT(items_of("check_box").size(), 24u);
    // Closes the dialog before the next screen size, and shows that the button can be clicked as
    // well as seen.
    click("Cancel", "button");
    EXPECT_TRUE(reply.try_receive());
  }
}

TEST_F(PromptModal, LinksThatDoNotFitBreakOntoTheNextLine) {
  ImGui::GetIO().DisplaySize = ImVec2(600, 440);
  TwoFactorPrompt q;
  for (std::uint32_t id = 1; id <= 4; ++id) {
    q.trusted_numbers.push_back({"+1 (555) 010-000" + std::to_string(id), "0" + std::to_string(id), "sms", id});
  }
  // A number longer than the whole row is cut to it.
  q.trusted_numbers.push_back({std::string(200, '9'), "99", "sms", 9});
  TwoFactorReply reply = ask_code(q);
  const ImRect dialog = prompt_rect();
  std::vector<const gui::ProbedItem*> links;
  for (const auto* link : items_of("link")) {
    // Leaves out other links such as "Send to my devices". What remains is four numbers, the long
    // one and "Send again", six in all.
    if (link->label.starts_with("Text ") || link->label == "Send again") links.push_back(link);
  }
  ASSERT_EQ(links.size(), 6u);
  float rows = 1;
  for (std::size_t i = 0; i < links.size(); ++i) {
    SCOPED_TRACE(links[i]->label);
    // Links keep 26 pixels clear of the dialog's left and right edges; the half pixel allows for
    // rounding.
    EXPECT_GE(links[i]->min.x, dialog.Min.x + 26 - 0.5f);
    EXPECT_LE(links[i]->max.x, dialog.Max.x - 26 + 0.5f);
    // Links come in drawing order, so one whose top is lower than that of the link before it
    // starts a new row. The count starts at 1 for the first.
    if (i > 0 && links[i]->min.y > links[i - 1]->min.y) ++rows;
  }
  EXPECT_GE(rows, 3);
  // Index 4 is the number of 200 nines. The ellipsis is three bytes in UTF-8, so its length is
  // taken from the string and not assumed to be 1.
  EXPECT_EQ(links[4]->label.substr(links[4]->label.size() - std::string("…").size()), "…");
}

TEST_F(PromptModal, TheCodeFieldHasTheKeyboardWhenThePromptOpens) {
  TwoFactorReply reply = ask_code();
  draw();
  // "active" means that the field takes typing already, with no click sent by the test.
  EXPECT_TRUE(item("000000", "field").has_state("active"));
  // Typed without a click first.
  ImGui::GetIO().AddInputCharactersUTF8("654321");
  draw();
  EXPECT_EQ(h.app->current_prompt->code, "654321");
  press_enter();
  EXPECT_EQ(reply.try_receive(), TwoFactorAnswer{TwoFactorAnswer::Code{"654321"}});
}

TEST_F(PromptModal, TheKeyboardAnswersTheTeamDialog) {
  {
    // Tab reaches the first team, Space chooses it, the arrows move the choice, Enter
    // is "Use this team".
    TeamReply reply = ask_team({{"T1", "Jo Doe"}, {"T2", "Jo's Company"}});
    press(kEnterKey);  // nothing chosen: "Use this team" is disabled
    ASSERT_TRUE(h.app->current_prompt);
    press(kTabKey);
    EXPECT_EQ(focused(), "Jo Doe  (T1)");
    press(kSpaceKey);
    EXPECT_EQ(h.app->current_prompt->chosen_team, "T1");
    press(kDownKey);
    EXPECT_EQ(focused(), "Jo's Company  (T2)");
    // Down moves the choice together with the keyboard, with no second Space.
    EXPECT_EQ(h.app->current_prompt->chosen_team, "T2");
    press(kEnterKey);
    EXPECT_FALSE(h.app->current_prompt);
    // Holds only if an answer came and it is "T2"; a cancel or no answer would compare unequal.
    EXPECT_EQ(reply.try_receive(), std::optional<std::string>("T2"));
  }
  {
    TeamReply reply = ask_team({{"T1", "Jo Doe"}, {"T2", "Jo's Company"}});
    // A team is chosen first to show that Escape discards the choice and does not send it.
    click("Jo Doe  (T1)", "radio");
    press(kEscapeKey);
    EXPECT_FALSE(h.app->current_prompt);
    const auto cancelled = reply.try_receive();
    ASSERT_TRUE(cancelled);
    EXPECT_FALSE(*cancelled);
  }
}

TEST_F(PromptModal, TheKeyboardAnswersTheRevokeDialog) {
  {
    // The keyboard starts on "Cancel"; Enter on a row toggles it and revokes nothing;
    // Enter on "Revoke", once that has the keyboard, revokes the ticked rows.
    RevokeReply reply = ask_revoke(kCertificates);
    EXPECT_EQ(focused(), "Cancel");
    press(kTabKey);
    press(kTabKey);
    // Both rows have this label, so the focus alone does not prove which was reached; the
    // selections checked after Space do.
    EXPECT_EQ(focused(), "Corvane on laptop");  // the second row
    press(kSpaceKey);
    EXPECT_EQ(h.app->current_prompt->selections, (std::vector<bool>{false, true, false}));
    press(kEnterKey);
    ASSERT_TRUE(h.app->current_prompt);
    EXPECT_EQ(h.app->current_prompt->selections, (std::vector<bool>{false, false, false}));
    press(kEnterKey);
    ASSERT_TRUE(h.app->current_prompt);
    EXPECT_EQ(h.app->current_prompt->selections, (std::vector<bool>{false, true, false}));
    EXPECT_FALSE(reply.try_receive());
    // From the second row the first Tab reaches the third and the next one "Revoke", which can
    // take the keyboard because a row is ticked.
    press(kTabKey);
    press(kTabKey);
    EXPECT_EQ(focused(), "Revoke");
    press(kEnterKey);
    EXPECT_FALSE(h.app->current_prompt);
    EXPECT_EQ(reply.try_receive(), std::optional<std::vector<std::string>>(std::vector<std::string>{"s2"}));
  }
  {
    // A prompt shown at once after another starts on "Cancel" too, not on the control that
    // answered the first.
    RevokeReply first = ask_revoke(kCertificates);
    // Asked while the first is still open, so it queues behind it and appears once the first is
    // answered.
    RevokeReply second = ask_revoke(kCertificates);
    press(kEnterKey);
    // in_place without arguments gives a set outer optional with an empty inner one, which is a
    // cancel.
    EXPECT_EQ(first.try_receive(), std::optional<std::optional<std::vector<std::string>>>(std::in_place));
    ASSERT_TRUE(h.app->current_prompt);
    EXPECT_EQ(focused(), "Cancel");
    // From "Cancel" Tab wraps to the first row, so Enter ticks that row and does not answer the
    // prompt.
    press(kTabKey);
    press(kEnterKey);
    ASSERT_TRUE(h.app->current_prompt);
    EXPECT_EQ(h.app->current_prompt->selections, (std::vector<bool>{true, false, false}));
    EXPECT_FALSE(second.try_receive());
    press(kEscapeKey);
    EXPECT_EQ(second.try_receive(), std::optional<std::optional<std::vector<std::string>>>(std::in_place));
  }
  {
    RevokeReply reply = ask_revoke(kCertificates);
    press(kEscapeKey);
    EXPECT_FALSE(h.app->current_prompt);
    EXPECT_EQ(reply.try_receive(), std::optional<std::optional<std::vector<std::string>>>(std::in_place));
  }
  {
    // Tab goes round the rows and the two buttons; Enter on "Cancel" cancels.
    RevokeReply reply = ask_revoke(kCertificates);
    // Nothing is ticked, so "Revoke" is disabled and Tab goes from the last row straight to
    // "Cancel", then back to the first row.
    for (const char* label : {"Corvane on laptop", "Corvane on laptop", "AltStore on desk", "Cancel", "Corvane on laptop"}) {
      press(kTabKey);
      EXPECT_EQ(focused(), label);
    }
    // The loop ended on the first row: three more Tabs pass the second and third and stop on
    // "Cancel".
    press(kTabKey);
    press(kTabKey);
    press(kTabKey);
    EXPECT_EQ(focused(), "Cancel");
    press(kEnterKey);
    EXPECT_EQ(reply.try_receive(), std::optional<std::optional<std::vector<std::string>>>(std::in_place));
  }
}
