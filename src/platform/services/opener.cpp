#include "platform/services/opener.h"

#include <algorithm>
#include <system_error>

#include <boost/url/pct_string_view.hpp>
#include <boost/url/url_view.hpp>
#include <gio/gio.h>

#include "runtime/boost_url.h"

namespace tessmerel::platform {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return out;
}

Status launch(const std::string& uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    std::string message = "The system could not open " + uri + ": " + (error ? error->message : "unknown error") + ".";
    if (error) g_error_free(error);
    return fail(std::move(message));
  }
  return ok();
}

// The header fields a mail link may fill in: addressees, subject, text and the message it
// answers. Anything else is left out; some mail programs read fields such as "attach" as
// files of this computer to add to the message, which no web page may choose. The name is
// compared decoded ("%73ubject" is "subject"); one that does not decode is no field.
bool is_mail_field(std::string_view written) {
  const auto name = boost::urls::make_pct_string_view(written);
  if (!name) return false;
  const std::string key = lower(name->decode());
  return key == "to" || key == "cc" || key == "bcc" || key == "subject" || key == "body" || key == "in-reply-to";
}

// The mail link with only the header fields above, each as it was written. The query is split
// here, at "&", rather than walked through the parser's parameters: an empty query before a
// fragment ("mailto:a@b?#") counts two there, the second read past the end of the text.
std::string keep_mail_fields(const boost::urls::url_view& mail) {
  std::string out = "mailto:" + std::string(mail.encoded_path());
  if (!mail.has_query()) return out;
  const std::string_view query = mail.encoded_query();
  char sep = '?';
  for (std::size_t start = 0; start <= query.size();) {
    const std::size_t end = std::min(query.find('&', start), query.size());
    const std::string_view field = query.substr(start, end - start);
    if (is_mail_field(field.substr(0, field.find('=')))) {
      out += sep;
      out += field;
      sep = '&';
    }
    start = end + 1;
  }
  return out;
}

}  // namespace

Result<std::string> check_openable_url(std::string_view url) {
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return fail("Refused to open an address with white space or control characters.");
  }
  if (url.empty()) return fail("Refused to open an empty address.");
  // Read as a browser reads it; the browser is handed the escaped form, in which no character
  // is anything but what the address says.
  const auto parsed = runtime::parse_web_address(url);
  if (!parsed) return fail("Refused to open “" + std::string(url) + "”: it is not a valid address.");
  const std::string scheme = lower(parsed->scheme());
  if (scheme == "http" || scheme == "https") {
    if (!parsed->has_authority() || parsed->encoded_host().empty())
      return fail("Refused to open “" + std::string(url) + "”: the address names no host.");
  } else if (scheme == "mailto") {
    if (parsed->has_authority() || parsed->encoded_path().empty())
      return fail("Refused to open “" + std::string(url) + "”: it is not a mail address.");
    return keep_mail_fields(*parsed);
  } else {
    return fail("Refused to open “" + std::string(url) + "”: only http, https and mailto addresses are opened.");
  }
  return scheme + std::string(parsed->buffer().substr(parsed->scheme().size()));
}

Result<std::string> folder_uri(const std::filesystem::path& folder) {
  if (folder.empty() || !folder.is_absolute())
    return fail("Refused to open “" + folder.string() + "”: not an absolute folder path.");
  std::error_code ec;
  const auto real = std::filesystem::canonical(folder, ec);
  if (ec || !std::filesystem::is_directory(real, ec))
    return fail("Refused to open “" + folder.string() + "”: no such folder.");
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(real.c_str(), nullptr, &error);
  if (!uri) {
    std::string message = "Refused to open “" + folder.string() + "”: " + (error ? error->message : "bad path") + ".";
    if (error) g_error_free(error);
    return fail(std::move(message));
  }
  std::string out(uri);
  g_free(uri);
  return out;
}

namespace {
class SystemOpener final : public Opener {
 public:
  Status open_url(std::string_view url) override {
    auto checked = check_openable_url(url);
    if (!checked) return fail(checked.error());
    return launch(*checked);
  }
  Status open_folder(const std::filesystem::path& folder) override {
    auto uri = folder_uri(folder);
    if (!uri) return fail(uri.error());
    return launch(*uri);
  }
};
}  // namespace

std::unique_ptr<Opener> make_system_opener() { return std::make_unique<SystemOpener>(); }

Status RecordingOpener::open_url(std::string_view url) {
  auto checked = check_openable_url(url);
  if (!checked) return fail(checked.error());
  opened_.push_back(*checked);
  return ok();
}

Status RecordingOpener::open_folder(const std::filesystem::path& folder) {
  auto uri = folder_uri(folder);
  if (!uri) return fail(uri.error());
  opened_.push_back(*uri);
  return ok();
}

}  // namespace tessmerel::platform
