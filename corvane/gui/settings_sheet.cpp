#include "corvane/gui/settings_sheet.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvane/app/sheet_views.hpp"
#include "corvane/gui/item_probe.hpp"
#include "corvane/gui/prompt_modal.hpp"
#include "corvane/gui/theme.hpp"
#include "corvane/gui/widgets.hpp"
#include "platform/text/trim.hpp"

namespace corvane::gui {

namespace {

using app::FontWeight;
using settings::SigningMode;

// A note: size 12 in the tertiary colour, wrapped at the content's right edge.
void note(std::string_view text) {
  ImGui::PushTextWrapPos(0.0f);
  label(app::type::kNote, current_palette().text_tertiary, text);
  ImGui::PopTextWrapPos();
}

void section_heading(std::string_view text) {
  label(app::type::kTitle, current_palette().text, text);
  add_space(6);
}

// A grid's label cell, `width` by 30, the label centred down it in the secondary colour.
void form_label(std::string_view text, float width) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(width, 30));
  ImFont* f = font(app::type::kBody);
  const float y = at.y + (30 - text_size(f, text).y) / 2;
  draw_text(ImGui::GetWindowDrawList(), f, ImVec2(at.x, y), to_u32(current_palette().text_secondary), text);
}

// One grid row: the label cell, 12 across, then whatever `cell` draws, centred down the
// row's 30 points; 10 down to the next row.
template <class Cell>
void grid_row(std::string_view text, float label_width, float cell_height, bool last, Cell&& cell) {
  const float top = ImGui::GetCursorPosY();
  form_label(text, label_width);
  ImGui::SameLine(0, 12);
  ImGui::SetCursorPosY(top + std::max(0.0f, (30 - cell_height) / 2));
  cell();
  ImGui::SetCursorPosY(std::max(ImGui::GetCursorPosY(), top + 30));
  if (!last) add_space(10);
}

// A text field's height: the 14-point line and 7 above and below.
constexpr float kFieldHeight = 14 + 2 * 7;
// How far above the sheet's bottom edge the scroll area ends: there its bar's grab (3 in
// from the area's edges) clears the 20-point corner.
constexpr float kScrollClearance = 10;

struct Segments {
  static constexpr std::array<std::string_view, 2> kPages{"Settings", "Activity"};
  static constexpr std::array<std::string_view, 2> kSigning{"Apple ID", "Certificate"};
  static constexpr std::array<std::string_view, 2> kIpaSource{"Newest from Tarnwick", "An IPA file"};
};

// ---- Header ------------------------------------------------------------------------

void sheet_header(app::SheetPage& page, bool& close_request, float width) {
  const float top = 22;
  const float row = 36;  // "Done"; the tabs (34) are centred on it
  ImGui::SetCursorPos(ImVec2(28, top + 1));
  const std::size_t shown = page == app::SheetPage::Settings ? 0 : 1;
  if (auto clicked = segmented_control("corvane-pages", Segments::kPages, shown)) {
    page = *clicked == 0 ? app::SheetPage::Settings : app::SheetPage::Activity;
  }
  const float done_width = text_size(font(app::type::kPrimaryButton), "Done").x + 40;
  ImGui::SetCursorPos(ImVec2(width - 24 - done_width, top));
  if (primary_button("Done", true).clicked) close_request = true;
  ImGui::SetCursorPos(ImVec2(0, top + row + 16));
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::GetWindowDrawList()->AddLine(at, ImVec2(at.x + width, at.y), to_u32(current_palette().hairline), 1.0f);
  ImGui::Dummy(ImVec2(width, 1));
}

// ---- Signing -----------------------------------------------------------------------

void sign_in_button(app::App& app) {
  if (!app.signing_in) {
    if (primary_button("Sign in", app::sign_in_enabled(app.config.apple_id, app.password.text())).clicked) {
      app.start_sign_in();
    }
    return;
  }
  // Busy: a pill in the button's place that does not respond.
  const auto& p = current_palette();
  ImFont* f = font(app::type::kPrimaryButton);
  const ImVec2 text = text_size(f, "Signing in");
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const ImVec2 size(text.x + 62, 36);
  ImGui::Dummy(size);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 end(at.x + size.x, at.y + size.y);
  dl->AddRectFilled(at, end, to_u32(p.accent), 18);
  spinner(dl, p.on_accent, ImVec2(at.x + 27, at.y + size.y / 2), 8);
  draw_text(dl, f, ImVec2(at.x + 42, at.y + (size.y - text.y) / 2), to_u32(p.on_accent), "Signing in");
  probe_rect("pill", "Signing in", at, end, false);
}

// A field of the signing forms takes the keyboard in the frame the sheet asked it to.
TextFieldStyle focus_style(app::App& app, app::SheetField field) {
  TextFieldStyle style;
  if (app.sheet.focus_request == field) {
    style.take_focus = true;
    app.sheet.focus_request.reset();
  }
  return style;
}

bool sign_in_form(app::App& app, float field_width) {
  bool changed = false;
  const TextFieldStyle apple_id_style = focus_style(app, app::SheetField::AppleId);
  const TextFieldStyle password_style = focus_style(app, app::SheetField::Password);
  grid_row("Apple ID", 90, kFieldHeight, false, [&] {
    const TextFieldResponse field = text_field(app.config.apple_id, "name@example.com", field_width, apple_id_style);
    changed |= field.edited;
    // Enter ends the Apple ID: what is typed next is the password.
    if (field.entered) app.sheet.focus_request = app::SheetField::Password;
  });
  grid_row("Password", 90, kFieldHeight, true, [&] {
    // The password is no setting: typing it changes nothing to save.
    if (password_field(app.password, "Required", field_width, password_style).entered &&
        app::enter_starts_sign_in(app.password.text(), app.signing_in)) {
      app.start_sign_in();
    }
  });
  return changed;
}

bool account_row(app::App& app, const Images& images) {
  const auto& p = current_palette();
  const worker::SignedInAccount& account = *app.account;
  const float row_top = ImGui::GetCursorPosY();
  const float left = ImGui::GetCursorPosX();
  const float available = ImGui::GetContentRegionAvail().x;
  const float sign_out_width = text_size(font(app::type::kButton), "Sign out").x + 32;

  avatar(account.apple_id, images.user_picture);
  ImGui::SameLine(0, 12);
  // The column (15 + 1 + 14 points) and the button (32) centred down the avatar's 40.
  const float column_left = ImGui::GetCursorPosX();
  const float text_width = std::max(left + available - sign_out_width - 12 - column_left, 20.0f);
  ImGui::SetCursorPosY(row_top + 5);
  ImGui::BeginGroup();
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 1));
  one_line_label(app::type::kAccountName, p.text, account.apple_id, text_width, app::TextCut::AppleId);
  one_line_label(app::type::kBody, p.text_secondary, app::team_label(account.team), text_width,
                 app::TextCut::TeamLabel);
  ImGui::PopStyleVar();
  ImGui::EndGroup();

  ImGui::SetCursorPos(ImVec2(left + available - sign_out_width, row_top + 4));
  const bool signed_out = secondary_button("Sign out", true).clicked && app::sign_out(app);
  ImGui::SetCursorPos(ImVec2(left, row_top + 40));
  return signed_out;
}

// Where a chosen file goes: into a path setting, or into the IPA source, which it makes
// local.
void store_chosen_file(std::optional<std::filesystem::path>& field, std::filesystem::path path) {
  field = std::move(path);
}
void store_chosen_file(settings::IpaSource& source, std::filesystem::path path) {
  source = settings::IpaSource::local(std::move(path));
}

// How every file field of the sheet takes its file: the chooser with the field's filter;
// a chosen file goes into the field and is a change to save, while a cancel, or a chooser
// that could not open (the activity log says so), leaves the field as it was.
template <class Field>
bool choose_file_into(app::App& app, const app::FileFilter& filter, Field& field) {
  std::optional<std::filesystem::path> path = app::choose_file(app, filter);
  if (!path) return false;
  store_chosen_file(field, std::move(*path));
  return true;
}

// A grid row of the certificate form for one file setting: the label cell, then the file
// row showing the file's name or the placeholder; a click asks for the file.
bool file_setting_row(app::App& app, std::string_view text, std::optional<std::filesystem::path>& field,
                      std::string_view placeholder, const app::FileFilter& filter, float field_width, bool last) {
  bool changed = false;
  grid_row(text, 90, kFileRowHeight, last, [&] {
    if (file_row(text, app::shown_file_name(field), placeholder, field_width)) {
      changed = choose_file_into(app, filter, field);
    }
  });
  return changed;
}

bool certificate_form(app::App& app, float field_width) {
  bool changed = file_setting_row(app, "Certificate", app.config.p12_path, ".p12", app::kCertificateFilter,
                                  field_width, false);
  // The .p12's password lives in the window only and is never written anywhere.
  const TextFieldStyle password_style = focus_style(app, app::SheetField::P12Password);
  grid_row("Password", 90, kFieldHeight, false,
           [&] { password_field(app.p12_password, "The .p12's password", field_width, password_style); });
  changed |= file_setting_row(app, "Profile", app.config.profile_path, ".mobileprovision", app::kProfileFilter,
                              field_width, true);
  return changed;
}

bool signing_section(app::App& app, const Images& images) {
  bool changed = false;
  const float field_width = app::form_field_width(ImGui::GetContentRegionAvail().x);
  const std::size_t mode = app.config.signing == SigningMode::Certificate ? 1 : 0;
  if (auto clicked = segmented_control("corvane-signing", Segments::kSigning, mode)) {
    app.config.signing = *clicked == 1 ? SigningMode::Certificate : SigningMode::AppleId;
    changed = true;
  }
  add_space(14);
  const app::SigningVariant shown = app::signing_variant(app.config.signing, app.account);
  const app::FocusRing& ring = focus_ring();
  app::note_signing_form(app, shown, ring.visible() && ring.focused_kind() == app::FocusKind::Segments);
  switch (shown) {
    case app::SigningVariant::CertificateForm:
      changed |= certificate_form(app, field_width);
      add_space(8);
      note("A development certificate and a wildcard profile: it covers Halvex and its RozeDuvurur extension.");
      break;
    case app::SigningVariant::Account:
      changed |= account_row(app, images);
      break;
    case app::SigningVariant::PersonalAccount:
      changed |= account_row(app, images);
      add_space(8);
      note("A free account signs Halvex for 7 days at a time.");
      break;
    case app::SigningVariant::SignInForm:
      changed |= sign_in_form(app, field_width);
      add_space(6);
      changed |= check_box("Remember the password in the system keychain", app.config.remember_password);
      add_space(10);
      sign_in_button(app);
      add_space(8);
      note("Your password goes to Apple only. The login runs through an anisette server, set under Advanced.");
      break;
  }
  return changed;
}

// ---- Halvex, ROM security, Advanced ------------------------------------------------

bool halvex_section(app::App& app) {
  bool changed = false;
  settings::IpaSource& source = app.config.ipa_source;
  if (auto clicked = segmented_control("corvane-ipa-source", Segments::kIpaSource, source.is_local() ? 1 : 0)) {
    if (*clicked == 1) {
      // Only a chosen file makes the source local; a cancel leaves the newest release.
      changed = choose_file_into(app, app::kHalvexFilter, source);
    } else {
      source = settings::IpaSource::latest();
      changed = true;
    }
  }
  if (source.is_local() && !source.local_path.empty()) {
    add_space(8);
    const float top = ImGui::GetCursorPosY();
    const float left = ImGui::GetCursorPosX();
    const float available = ImGui::GetContentRegionAvail().x;
    const std::string link = "Another file \u203A";
    const float link_width = text_size(font(app::type::kLink), link).x;
    const std::string name = app::shown_file_name(source.local_path).value_or("");
    ImGui::SetCursorPosY(top + 2);
    one_line_label(app::type::kBody, current_palette().text_secondary, name,
                   std::max(available - link_width - 8, 20.0f), app::TextCut::FileName);
    ImGui::SameLine(0, 8);
    ImGui::SetCursorPosY(top);
    if (link_button("Another file", true).clicked) changed |= choose_file_into(app, app::kHalvexFilter, source);
    ImGui::SetCursorPosX(left);
  }
  add_space(12);
  changed |= check_box("Increased memory limit, for compiling", app.config.increased_memory_limit);
  add_space(8);
  changed |= check_box("Renew the signature by itself before it runs out", app.config.auto_refresh);
  return changed;
}

// A box showing a validation turned off. Ticking it only asks (the dialog decides);
// unticking turns the validation back on at once.
bool turn_off_box(app::App& app, std::string_view text, bool& validation, app::ValidationSwitch which) {
  bool shown = !validation;
  if (!check_box(text, shown)) return false;
  if (shown) {
    app.confirm_off = which;
    return false;
  }
  validation = true;
  return true;
}

bool rom_security_section(app::App& app) {
  bool changed = false;
  changed |= turn_off_box(app, "Turn off TrustStore validation", app.config.trust_store_validation,
                          app::ValidationSwitch::TrustStore);
  add_space(8);
  changed |= turn_off_box(app, "Turn off TSS validation", app.config.tss_validation, app::ValidationSwitch::Tss);
  add_space(6);
  note("Applies the next time Corvane installs or renews Halvex.");
  return changed;
}

bool advanced_section(app::App& app) {
  bool changed = false;
  const float field_width = app::advanced_field_width(ImGui::GetContentRegionAvail().x);
  grid_row("Release info", 110, kFieldHeight, false,
           [&] { changed |= text_field(app.config.update_url, "", field_width).edited; });
  grid_row("Anisette server", 110, kFieldHeight, true,
           [&] { changed |= text_field(app.config.anisette_url, "ambrel's default", field_width).edited; });
  return changed;
}

void settings_page(app::App& app, const Images& images) {
  bool changed = false;
  section_heading("Signing");
  changed |= signing_section(app, images);
  add_space(22);
  section_heading("Halvex");
  changed |= halvex_section(app);
  add_space(22);
  section_heading("ROM security");
  changed |= rom_security_section(app);
  add_space(22);
  section_heading("Advanced");
  changed |= advanced_section(app);
  if (changed) app.save_config();
}

// ---- Activity ----------------------------------------------------------------------

void activity_page(app::App& app) {
  const auto& p = current_palette();
  const float left = ImGui::GetCursorPosX();
  const float available = ImGui::GetContentRegionAvail().x;
  const float top = ImGui::GetCursorPosY();
  label(app::type::kTitle, p.text, "What Corvane did");
  const float heading_bottom = ImGui::GetCursorPosY();
  if (!app.activity_log.empty()) {
    const float copy_width = text_size(font(app::type::kLink), "Copy \u203A").x;
    ImGui::SetCursorPos(ImVec2(left + available - copy_width, top));
    if (link_button("Copy", true).clicked) ImGui::SetClipboardText(app::copy_text(app.activity_log).c_str());
    ImGui::SetCursorPos(ImVec2(left, std::max(heading_bottom, ImGui::GetCursorPosY())));
  }
  add_space(8);

  // The log's frame: filled behind its lines once their height is known.
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 frame_min = ImGui::GetCursorScreenPos();
  const float frame_width = std::max(available, 41.0f);
  dl->ChannelsSplit(2);
  dl->ChannelsSetCurrent(1);
  ImGui::SetCursorPos(ImVec2(left + 20, ImGui::GetCursorPosY() + 20));
  ImGui::BeginGroup();
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + frame_width - 40);
  ImGui::Dummy(ImVec2(frame_width - 40, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 8));
  if (app.activity_log.empty()) {
    label(app::type::kNote, p.text_tertiary,
          "Nothing yet. Installs, renewals and anything that goes wrong show up here.");
  }
  for (const auto& line : app.activity_log) label(app::type::kSmall, p.text_secondary, line);
  ImGui::PopStyleVar();
  ImGui::PopTextWrapPos();
  ImGui::EndGroup();
  const float frame_bottom = ImGui::GetItemRectMax().y + 20;
  dl->ChannelsSetCurrent(0);
  dl->AddRectFilled(frame_min, ImVec2(frame_min.x + frame_width, frame_bottom), to_u32(p.surface), 18);
  dl->ChannelsMerge();
  ImGui::SetCursorScreenPos(ImVec2(frame_min.x, frame_bottom));
  ImGui::Dummy(ImVec2(frame_width, 0));
}

}  // namespace

// ---- Bodies ------------------------------------------------------------------------

void settings_sheet(app::App& app, const Images& images, float width, app::SheetPage& page, bool& close_request,
                    float height) {
  sheet_header(page, close_request, width);
  // The scroll area fills the rest of the sheet, so its foot stays reachable, but ends
  // above the sheet's rounded corner, which its scroll bar would run into.
  const float body_height = std::max(height - ImGui::GetCursorPosY() - kScrollClearance, 1.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(30, 24));
  const bool open = ImGui::BeginChild(kSheetBody, ImVec2(width, body_height), false,
                                      ImGuiWindowFlags_AlwaysUseWindowPadding | ImGuiWindowFlags_NoSavedSettings);
  ImGui::PopStyleVar();
  if (open) {
    // Vertical gaps on the pages are the stated spaces exactly: items sit flush and every
    // gap is a space of its own.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 0));
    if (page == app::SheetPage::Settings) {
      settings_page(app, images);
    } else {
      app.sheet.shown_form.reset();  // back on Settings, the form takes the keyboard again
      activity_page(app);
    }
    add_space(30 - 24);  // the bottom margin is 30; the child's padding gives 24 of it
    ImGui::PopStyleVar();
  }
  ImGui::EndChild();
}

void confirm_off_body(app::ValidationSwitch which, std::optional<app::ConfirmDecision>& decision) {
  const auto& p = current_palette();
  const float width = app::confirm_off_width(ImGui::GetIO().DisplaySize.x);
  const bool tss = which == app::ValidationSwitch::Tss;
  ImGui::Dummy(ImVec2(width, 0));
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y);
  // The header with the style's spacing, as the prompt modal has it; the texts under it
  // count their own space.
  modal_header("ROM security", tss ? "TSS validation" : "TrustStore validation");
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 0));
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
  label(app::type::kBody, p.danger,
        tss ? "Halvex will flash and boot ROMs without an install ticket, so releases the TSS doesn't sign (or no "
              "longer signs) install too. Rollback protection still applies."
            : "Halvex will flash ROMs that no key in the TrustStore signed, unsigned ones too. Whoever gets such a "
              "ROM onto this device runs their code with the privileges its manifest asks for.");
  add_space(6);
  label(app::type::kBody, p.text_secondary,
        "Only do this for ROMs you build or fully trust yourself. Turn it back on here and renew Halvex to undo it.");
  ImGui::PopTextWrapPos();
  add_space(14);
  ImGui::PopStyleVar();
  // Enter presses only the button with the keyboard, which is "Cancel" when the dialog opens.
  if (primary_button("Turn Off", true).clicked) decision = app::ConfirmDecision::TurnOff;
  ImGui::SameLine();
  // The two buttons' heights differ (36, 32): centred on one row.
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + 2);
  if (secondary_button("Cancel", true).clicked) decision = app::ConfirmDecision::Cancel;
  keyboard_starts_on_last();
}

}  // namespace corvane::gui
