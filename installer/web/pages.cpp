#include <initializer_list>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/base.h"
#include "web/web.h"

namespace kestrune {

namespace assets {
extern const unsigned char style_css[];
extern const std::size_t style_css_size;
extern const unsigned char message_js[];
extern const std::size_t message_js_size;
extern const unsigned char poll_js[];
extern const std::size_t poll_js_size;
extern const unsigned char install_js[];
extern const std::size_t install_js_size;
extern const unsigned char status_js[];
extern const std::size_t status_js_size;
extern const unsigned char confirm_js[];
extern const std::size_t confirm_js_size;
extern const unsigned char backups_js[];
extern const std::size_t backups_js_size;
extern const unsigned char logs_js[];
extern const std::size_t logs_js_size;
extern const unsigned char steps_js[];
extern const std::size_t steps_js_size;
extern const unsigned char engine_js[];
extern const std::size_t engine_js_size;
extern const unsigned char icon_png[];
extern const std::size_t icon_png_size;
extern const unsigned char icon_64_png[];
extern const std::size_t icon_64_png_size;
extern const unsigned char icon_256_png[];
extern const std::size_t icon_256_png_size;
}  // namespace assets

namespace {

constexpr const char* kPublisherDomain = "kestrune.com";

std::string_view asset(const unsigned char* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

std::string_view CSS() {
  return asset(assets::style_css, assets::style_css_size);
}
// The message line's script, which every other script writes to.
std::string_view MESSAGE_JS() {
  return asset(assets::message_js, assets::message_js_size);
}
std::string_view POLL_JS() {
  return asset(assets::poll_js, assets::poll_js_size);
}

// The log panel, below the message line of either page; its script comes with the page's own.
constexpr std::string_view kLogPanel = "<pre class=\"log\" id=\"log\" hidden></pre>";
std::string_view LOGS_JS() {
  return asset(assets::logs_js, assets::logs_js_size);
}

// The steps list of an action under way, on either page.
std::string_view STEPS_JS() {
  return asset(assets::steps_js, assets::steps_js_size);
}

// The page polls from the first event of the action under way, or from the end when none runs:
// what ended before it was served is not its own. It learns how many events there were when it
// was served: an outcome before that is old news, and a step from before it shows no time.
std::string served_at_script() {
  const PageStart start = page_start();
  return "var pollFrom = " + std::to_string(start.from) +
         ";\nvar servedAtEvent = " + std::to_string(start.served) + ";\n";
}

// The engine's texts and their helpers, on either page.
std::string_view ENGINE_JS() {
  return asset(assets::engine_js, assets::engine_js_size);
}

// A page is written twice over the same parts: once to count its bytes, then into one buffer
// of that size.
struct PageSize {
  std::size_t bytes = 0;
  void text(std::string_view s) { bytes += s.size(); }
  void base64_of(std::string_view data) { bytes += base64_size(data.size()); }
};

struct PageWriter {
  std::string& html;
  void text(std::string_view s) { html += s; }
  void base64_of(std::string_view data) { append_base64(html, data); }
};

// The page icon's links, one per size, each a data URI: the browser takes the size its tab,
// its screen's scale and an app window's taskbar entry want, so none is scaled up.
template <class Out>
void favicon_links(Out& out) {
  struct Icon {
    std::string_view size;
    const unsigned char* data;
    std::size_t bytes;
  };
  const Icon icons[] = {{"32x32", assets::icon_png, assets::icon_png_size},
                        {"64x64", assets::icon_64_png, assets::icon_64_png_size},
                        {"256x256", assets::icon_256_png, assets::icon_256_png_size}};
  for (const Icon& icon : icons) {
    out.text("<link rel=\"icon\" sizes=\"");
    out.text(icon.size);
    out.text("\" href=\"data:image/png;base64,");
    out.base64_of(asset(icon.data, icon.bytes));
    out.text("\">");
  }
}

// The parts in which the two pages differ.
struct PageParts {
  std::initializer_list<std::string_view> body;
  std::initializer_list<std::string_view> script;
};

// What a page shows of this start: the same in both of its passes.
struct PageState {
  // The version comes from a file of the product's: shown as text, never as markup.
  std::string version_html;
  std::string served_at;
};

// The complete HTML document of a page.
template <class Out>
void page_shell(Out& out, const PageParts& page, const PageState& state) {
  out.text("<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\">");
  out.text("<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">");
  favicon_links(out);
  out.text("<title>");
  out.text(APP_TITLE);
  out.text("</title><style>");
  out.text(CSS());
  // The sidebar and the main area are landmarks, so that a screen reader can move between them.
  out.text("</style></head><body><div class=\"sidebar\" role=\"banner\"><h1>Kestrune</h1>");
  out.text("<div class=\"ed\">Server Edition</div>");
  out.text("<div class=\"nav on\" aria-current=\"page\">Status</div>");
  // The status page's script keeps the version up to date.
  out.text("<div class=\"foot\">v<span id=\"ver\">");
  out.text(state.version_html);
  out.text("</span>&nbsp;&nbsp;");
  out.text(kPublisherDomain);
  out.text("</div></div><div class=\"main\" role=\"main\">");
  for (std::string_view part : page.body) out.text(part);
  out.text("<div class=\"bar\">build ");
  out.text(BUILD_STAMP);
  out.text("</div></div><script>");
  // Before the poll loop, which starts from it.
  out.text(state.served_at);
  out.text(MESSAGE_JS());
  out.text(POLL_JS());
  for (std::string_view part : page.script) out.text(part);
  out.text("</script></body></html>");
}

// `version`: the one the sidebar shows.
std::string page_text(const PageParts& page, const std::string& version) {
  const PageState state{html_escape(version), served_at_script()};
  PageSize size;
  page_shell(size, page, state);
  std::string html;
  html.reserve(size.bytes);
  PageWriter writer{html};
  page_shell(writer, page, state);
  return html;
}

std::string install_html() {
  static constexpr std::string_view body =
      "<h2>Set up</h2>"
      "<div class=\"hint\">This loads the container image, creates the configuration and starts "
      "the Kestrune on this machine. It takes a few minutes.</div>"
      "<div class=\"row\"><span class=\"dot\" aria-hidden=\"true\" id=\"d1\"></span>Docker Desktop"
      "<span class=\"val\" id=\"v1\">checking...</span></div>"
      "<div class=\"row\"><span class=\"dot\" aria-hidden=\"true\" id=\"d2\"></span>Container image"
      "<span class=\"val\" id=\"v2\">checking...</span></div>"
      // Said before anything runs when installing would delete what Docker holds already.
      "<div class=\"msg err\" id=\"w\" role=\"alert\" hidden></div>"
      "<div class=\"btns\"><button id=\"go\" class=\"primary\" disabled "
      "onclick=\"Install.start()\">Install and start</button>"
      // Shown when the folder holds a readable backup: how a product moves to a new computer.
      "<button id=\"restore\" disabled hidden onclick=\"Install.start('restore')\"></button></div>"
      "<div class=\"msg\" id=\"m\" role=\"status\"></div><ol class=\"steps\" id=\"steps\"></ol>";
  std::string data_held = "var DATA_HELD = " + json_text(kDataHeldText) + ";\nvar RESTORE = ";
  nlohmann::json restore = nullptr;
  for (const auto& b : list_backups(app_dir())) {
    if (!b.readable) continue;
    restore = {{"name", b.name}, {"title", backup_title(b)}};
    break;
  }
  // The title comes from the backup file: JSON text with no "<", so that nothing in it can end
  // the script element.
  std::string restore_json = json_text(restore);
  for (std::size_t i = 0; (i = restore_json.find('<', i)) != std::string::npos;) {
    restore_json.replace(i, 1, "\\u003c");
  }
  data_held += restore_json + ";\n";
  // Nothing runs yet: the folder's version is the one to be installed.
  return page_text({{body, kLogPanel},
                    {data_held, LOGS_JS(), STEPS_JS(), ENGINE_JS(),
                     asset(assets::install_js, assets::install_js_size)}},
                   APP_VERSION);
}

std::string main_html() {
  static constexpr std::string_view body =
      "<h2>Status</h2>"
      "<div class=\"row\"><span class=\"dot\" aria-hidden=\"true\" id=\"dd\"></span>Docker Desktop"
      "<span class=\"val\" id=\"vd\">-</span></div>"
      "<div class=\"row\"><span class=\"dot\" aria-hidden=\"true\" id=\"dc\"></span>kestrune"
      "<span class=\"val\" id=\"vc\">-</span></div>"
      // Shown while the folder holds images that the container does not run yet.
      "<div class=\"msg uline\" id=\"uline\" hidden></div>"
      // Shown while the engine can go back to what ran before the last update: the snapshot
      // says what that is.
      "<div class=\"hint\" id=\"rline\" hidden></div>"
      "<div class=\"btns\">"
      "<button id=\"update\" class=\"primary\" hidden onclick=\"Status.change('update')\">Update"
      "</button>"
      "<button id=\"open\" class=\"primary\" onclick=\"Status.act('open')\">Open Kestrune</button>"
      "<button id=\"stop\" onclick=\"Status.act('stop')\">Stop</button>"
      "<button id=\"restart\" onclick=\"Status.act('restart')\">Restart</button>"
      "<button id=\"rollback\" hidden onclick=\"Status.goBack()\">Go back</button>"
      "<button id=\"logs\" onclick=\"Logs.toggle()\" aria-controls=\"log\" "
      "aria-expanded=\"false\">Logs</button></div>"
      // The time a long action has taken follows the message line, outside its live region.
      "<div class=\"msgline\"><div class=\"msg\" id=\"m\" role=\"status\"></div>"
      "<span class=\"elapsed\" id=\"t\"></span></div><ol class=\"steps\" id=\"steps\"></ol>";
  static constexpr std::string_view backups =
      "<section class=\"backups\" aria-labelledby=\"bh\"><div class=\"bhead\">"
      "<h3 id=\"bh\">Backups</h3><span class=\"hint\" id=\"bnone\" hidden>None yet.</span>"
      "<button id=\"backup\" onclick=\"Status.change('backup')\">Back up now</button></div>"
      "<ul class=\"blist\" id=\"blist\"></ul></section>";
  static constexpr std::string_view url_line = "<div class=\"url\" id=\"u\"></div>";
  // The sidebar shows the version that runs, as recorded, until the first snapshot.
  return page_text(
      {{body, kLogPanel, backups, url_line},
       {LOGS_JS(), STEPS_JS(), ENGINE_JS(), asset(assets::confirm_js, assets::confirm_js_size),
        asset(assets::backups_js, assets::backups_js_size),
        asset(assets::status_js, assets::status_js_size)}},
      version_running(app_dir()));
}

}  // namespace

std::string index_page() {
  return needs_install() ? install_html() : main_html();
}

}  // namespace kestrune
