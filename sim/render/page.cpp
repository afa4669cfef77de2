/*
 * Writes a run as a single HTML page, appended section by section to one string. The timeline is
 * printed as text, read back into steps, and each step becomes an article holding its records; the
 * report's pop-ups and snapshots are matched to it by step number. Pictures are drawn along the
 * way through one shared object, which remembers whether dot has failed. Text from the run is
 * escaped as it is put in, and the configuration spaces travel as JSON inside a script element.
 */
#include "render/page.h"

#include <cstdlib>
#include <optional>
#include <set>
#include <sstream>

#include "render/graph.h"
#include "render/html_text.h"
#include "render/page_assets.h"
#include "render/page_config.h"
#include "render/timeline_text.h"

namespace ferro::sim {
namespace {

// Strings come without their JSON quotes, null as nothing, and other values as their JSON text.
std::string Text(const ReportJson& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  return value.dump();
}

// A step number in an entry; none when the key is missing or null (a pop-up never shown).
std::optional<int> StepOf(const ReportJson& entry, const char* key) {
  if (!entry.contains(key) || !entry[key].is_number_integer()) return std::nullopt;
  return entry[key].get<int>();
}

std::string Timeline(const RunRecord& run, const ReportJson& report, bool quiet) {
  std::ostringstream out;
  PrintTimeline(out, run, report, quiet);
  return out.str();
}

// Pictures are drawn by dot; without it the page says so and goes on without them.
class Pictures {
 public:
  // The first failure is kept and dot is not tried again, so later figures cost nothing and show
  // the same reason. A figure keeps its caption either way.
  std::string Figure(const ReportJson& devices, const ReportJson& pci, const std::string& title,
                     const std::string& caption) {
    std::string figure = "<figure>";
    if (!unavailable_) {
      std::string error;
      auto svg = RenderGraph(MachineGraph(devices, pci, title), "svg", error);
      if (svg) {
        // The picture goes in as markup of the page: no prolog, doctype or comments.
        const std::size_t start = svg->find("<svg");
        figure += start == std::string::npos ? "" : svg->substr(start);
      } else {
        unavailable_ = error;
      }
    }
    if (unavailable_) figure += "<p class=\"note\">No picture: " + EscapeHtml(*unavailable_) + "</p>";
    return figure + "<figcaption>" + EscapeHtml(caption) + "</figcaption></figure>\n";
  }
  const std::optional<std::string>& unavailable() const { return unavailable_; }

 private:
  // Why dot failed, set at most once and not cleared. RunPage turns it into a warning, so it must
  // be read after the last figure.
  std::optional<std::string> unavailable_;
};

// The strings are literals, so nothing here owns memory. An empty icon means the box has none.
struct PopupLook {
  const char* icon_class;
  const char* icon;
  std::vector<const char*> buttons;
};

// What MessageBox draws for a style: the icon (MB_ICONHAND 0x10, MB_ICONQUESTION 0x20,
// MB_ICONEXCLAMATION 0x30, MB_ICONASTERISK 0x40) and the buttons (the low four bits).
PopupLook LookOf(uint32_t style) {
  PopupLook look{"", "", {}};
  // Each of these assignments replaces the whole look, its buttons included, so the icon has to be
  // chosen before the buttons. Style 0x34 gives 0x30, the warning icon, and then 4, Yes and No.
  switch (style & 0xF0) {
    case 0x10: look = {"error", "\u00d7", {}}; break;
    case 0x20: look = {"question", "?", {}}; break;
    case 0x30: look = {"warning", "!", {}}; break;
    case 0x40: look = {"information", "i", {}}; break;
  }
  switch (style & 0x0F) {
    case 1: look.buttons = {"OK", "Cancel"}; break;
    case 2: look.buttons = {"Abort", "Retry", "Ignore"}; break;
    case 3: look.buttons = {"Yes", "No", "Cancel"}; break;
    case 4: look.buttons = {"Yes", "No"}; break;
    case 5: look.buttons = {"Retry", "Cancel"}; break;
    // Style 0 is the plain OK box; numbers not listed above are drawn the same way.
    default: look.buttons = {"OK"}; break;
  }
  return look;
}

std::string Popup(const ReportJson& popup) {
  // Base 16 takes the digits with or without a leading 0x. Text with no digits gives 0, a box with
  // OK and no icon.
  const uint32_t style = static_cast<uint32_t>(std::strtoul(Text(popup["style"]).c_str(), nullptr, 16));
  const PopupLook look = LookOf(style);
  std::string message;
  for (const char c : Text(popup["text"])) {
    if (c != '\r') message += c;
  }
  std::string html = "<div class=\"popup\" role=\"dialog\"><div class=\"caption\"><span>" +
                     EscapeHtml(Text(popup["caption"])) + "</span><span class=\"close\">\u00d7</span></div>"
                     "<div class=\"body\">";
  // The icon is never a null pointer, so its first character tells whether there is one to draw.
  if (*look.icon) html += "<span class=\"icon " + std::string(look.icon_class) + "\">" + look.icon + "</span>";
  html += "<span class=\"message\">" + EscapeHtml(message) + "</span></div><div class=\"buttons\">";
  for (const char* button : look.buttons) html += "<span>" + std::string(button) + "</span>";
  html += "</div></div>\n";
  const auto shown = StepOf(popup, "shown_step"), dismissed = StepOf(popup, "dismissed_step"),
             closed = StepOf(popup, "closed_step");
  std::string when = shown ? "shown in step " + std::to_string(*shown) : "never shown";
  // Dismissal is tested first, so a pop-up that has both steps is told as dismissed by the
  // operator.
  when += dismissed ? ", dismissed by the operator in step " + std::to_string(*dismissed)
          : closed  ? ", gone with the process that showed it in step " + std::to_string(*closed)
                    : ", still on the screen at the end";
  return html + "<p class=\"popup-when\">" + EscapeHtml(when) + "</p>\n";
}

// The kind goes into `data-kind` with the same escaping as the checkbox values in Filters, so the
// two can be compared as they stand.
std::string Record(const TimelineRecord& record) {
  return std::string("<li class=\"record") + (record.problem ? " problem" : "") + "\" data-kind=\"" +
         EscapeHtml(record.kind) + "\"><span class=\"kind\">" + EscapeHtml(record.kind) +
         "</span><span class=\"text\">" + EscapeHtml(record.text) + "</span></li>\n";
}

// The choices are gathered from the records of all steps, so a new kind gets its checkbox with no
// change here; the set gives each kind once, in sorted order.
std::string Filters(const TimelineText& timeline) {
  std::set<std::string> kinds;
  for (const TimelineStep& step : timeline.steps) {
    for (const TimelineRecord& record : step.records) kinds.insert(record.kind);
  }
  std::string html = "<div id=\"filters\"><input id=\"filter-text\" type=\"search\" "
                     "placeholder=\"records containing\u2026\" aria-label=\"records containing\">"
                     "<label><input type=\"checkbox\" id=\"filter-problems\"> problems only</label>"
                     "<span>kinds:</span>";
  for (const std::string& kind : kinds) {
    html += "<label class=\"kind-choice\"><input type=\"checkbox\" checked value=\"" + EscapeHtml(kind) + "\"> " +
            EscapeHtml(kind) + "</label>";
  }
  return html + "<button type=\"button\" id=\"filter-all\">all</button>"
                "<button type=\"button\" id=\"filter-none\">none</button>"
                "<span id=\"filter-count\"></span></div>\n";
}

// JSON inside a script element: "</" would end the element.
std::string ScriptData(const ReportJson& data) {
  std::string text = data.dump();
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '<' && i + 1 < text.size() && text[i + 1] == '/') {
      out += "<\\/";
      // The slash has been written with the bracket, so it is stepped over.
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

// Puts the page together in reading order: steps, configuration spaces, pop-ups, the end. The
// timeline is printed twice, in full and quiet, because ReadTimeline works from both texts.
Page RunPage(const RunRecord& run, const ReportJson& report) {
  const TimelineText timeline = ReadTimeline(Timeline(run, report, false), Timeline(run, report, true));
  const std::string name = Text(report["scenario"]);
  // One object for all figures, so that a missing dot is found out once and not for every
  // snapshot.
  Pictures pictures;
  Page page;

  std::string& html = page.html;
  // The policy forbids loading anything that is not named in it. Style and script are allowed only
  // inline, which is why both are written into the page; a stylesheet or script linked from
  // elsewhere would be blocked.
  html = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
         "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
         "style-src 'unsafe-inline'; script-src 'unsafe-inline'; img-src data:\">\n"
         "<title>ferrosim: " + EscapeHtml(name) + "</title>\n<style>" + kPageStyle + "</style>\n</head>\n<body>\n";
  html += "<header><h1>" + EscapeHtml(name) + "</h1><p class=\"verdict\">" + EscapeHtml(timeline.title) +
          "</p><nav><a href=\"#steps\">Steps</a><a href=\"#config\">Configuration spaces</a>"
          "<a href=\"#popups\">Pop-ups</a><a href=\"#end\">The machine at the end</a></nav></header>\n";

  html += "<section id=\"steps\"><h2>Steps</h2>\n" + Filters(timeline);
  for (const TimelineStep& step : timeline.steps) {
    // A negative index marks records that belong to no numbered step; their article is called
    // `outside`.
    const std::string id = step.index >= 0 ? "step-" + std::to_string(step.index) : "outside";
    html += "<article class=\"step\" id=\"" + id + "\" data-step=\"" + std::to_string(step.index) + "\"><h3>" +
            EscapeHtml(step.heading) + "</h3>\n<ol class=\"records\">\n";
    for (const TimelineRecord& record : step.records) html += Record(record);
    html += "</ol>\n";
    if (step.records.empty()) html += "<p class=\"empty\">Nothing recorded.</p>\n";
    for (const ReportJson& popup : report["popups"]) {
      // A pop-up with no shown step compares unequal to every index, the negative one too, so it
      // appears under no step and only in the section of pop-ups.
      if (StepOf(popup, "shown_step") == step.index) html += Popup(popup);
    }
    for (const ReportJson& snapshot : report["snapshots"]) {
      // Several snapshots may fall in one step; each gets its own figure, in the report's order.
      if (StepOf(snapshot, "step") != step.index) continue;
      const std::string label = Text(snapshot["label"]);
      html += pictures.Figure(snapshot["devices"], snapshot["pci"], name + " \u2014 snapshot \"" + label + "\"",
                              "The machine at snapshot \"" + label + "\"");
    }
    // Without a step number there are no configuration spaces to point to.
    if (step.index >= 0) {
      html += "<p class=\"step-links\"><a href=\"#config-" + std::to_string(step.index) +
              "\">configuration spaces after this step</a></p>\n";
    }
    html += "</article>\n";
  }
  html += "</section>\n";

  // The step list and the view are written empty. The data sits in a script element of type
  // application/json, which a browser does not run but keeps as text for a script to read.
  html += "<section id=\"config\"><h2>Configuration spaces</h2>\n"
          "<p><label>after <select id=\"config-step\"></select></label> "
          "<label><input type=\"checkbox\" id=\"config-changed-only\" checked> only the functions the step "
          "wrote or changed</label></p>\n<p class=\"legend\"><span class=\"changed\">00</span> changed by the "
          "step <span class=\"written\">00</span> written, unchanged; hover a byte for its register</p>\n"
          "<div id=\"config-view\"></div>\n<script type=\"application/json\" id=\"config-data\">" +
          ScriptData(ConfigSpacesData(run)) + "</script>\n</section>\n";

  html += "<section id=\"popups\"><h2>Pop-ups</h2>\n";
  if (report["popups"].empty()) html += "<p class=\"empty\">The operator saw no pop-up.</p>\n";
  // Here the whole list is shown again, so a pop-up already drawn under its step appears a second
  // time.
  for (const ReportJson& popup : report["popups"]) html += Popup(popup);
  html += "</section>\n";

  html += "<section id=\"end\"><h2>The machine at the end</h2>\n" +
          pictures.Figure(report["devices"], report["pci"], name + " \u2014 the end", "The machine at the end of the run") +
          "<pre class=\"summary\">" + EscapeHtml(timeline.summary) + "</pre>\n</section>\n";
  // The script stands last in the body, so the elements above it, the JSON included, already exist
  // when it runs.
  html += "<script>" + std::string(kPageScript) + "</script>\n</body>\n</html>\n";

  // A failure of dot does not fail the page: the caller gets the full page and one warning,
  // however many figures went without a picture.
  if (pictures.unavailable()) page.warnings.push_back("the page has no pictures: " + *pictures.unavailable());
  return page;
}

}  // namespace ferro::sim
