/*
 * Checks how links are picked out of program arguments and passed to listeners, and which
 * addresses and folders may be opened. Table cases run an input through extract_links or open_url
 * and compare the whole result, so order, count and rewriting all matter. The listener cases drive
 * one DeepLinks object through handle_arguments, listen and unlisten, where the order of those
 * calls decides who hears what. The opener cases use a RecordingOpener, whose opened() list shows
 * what would have been handed on, so a refusal must both return an error and leave that list
 * unchanged.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/services/deep_links.h"
#include "platform/services/opener.h"

namespace fs = std::filesystem;
using namespace tessmerel::platform;
using Strings = std::vector<std::string>;

TEST(ServicesDeepLinks, ExtractsOnlyUrlsOfTheApplicationScheme) {
  struct Case {
    const char* name;
    Strings args;
    Strings links;
  } cases[] = {
      {"plain link", {"tessmerel://local"}, {"tessmerel://local"}},
      {"scheme case-insensitive, rest kept", {"TessMerel://open?path=/o/Team1"}, {"tessmerel://open?path=/o/Team1"}},
      {"other schemes ignored", {"https://example.com", "mailto:a@b.c", "tessmerelx://local"}, {}},
      {"plain words and options ignored", {"--flag", "local", "tessmerel", "/tmp/x"}, {}},
      {"not a URL", {"tessmerel://lo cal", " tessmerel://local", "tessmerel://local\n"}, {}},
      {"order kept among others", {"a", "tessmerel://team", "b", "tessmerel://auth/login"},
       {"tessmerel://team", "tessmerel://auth/login"}},
      {"opaque form still the scheme", {"tessmerel:local"}, {"tessmerel:local"}},
      {"empty", {""}, {}},
      // Texts that trip Boost.URL's own assertions in builds that keep them on.
      {"scheme and one mark", {"tessmerel:?", "tessmerel:#", "about:#"}, {}},
      {"scheme and one byte no address holds", {"tessmerel:\x07", "tessmerel:\xdd", "hp:\x07"}, {}},
      // Read as a browser reads an address (the grammar judges them later), and kept as given.
      {"what a browser follows raw",
       {"tessmerel:|", "tessmerel:[", "tessmerel://connections/add?key=k&request=r&label=A|B[1]&target={x}",
        "tessmerel://x/100%zz#a#b", "tessmerel://open?path=/o/caf\xc3\xa9"},
       {"tessmerel:|", "tessmerel:[", "tessmerel://connections/add?key=k&request=r&label=A|B[1]&target={x}",
        "tessmerel://x/100%zz#a#b", "tessmerel://open?path=/o/caf\xc3\xa9"}},
      {"what no browser reads as a host", {"tessmerel://lo|cal", "tessmerel://lo{cal}/", "tessmerel://a\\@local"}, {}},
      {"an authority the parser would read only in part",
       {"tessmerel://a@b@local/", "tessmerel://local:1x", "tessmerel://127.0.0.1.evil/"}, {}},
      {"scheme and one path character", {"tessmerel:x", "Tessmerel:/"}, {"tessmerel:x", "tessmerel:/"}},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_links(c.args, {"tessmerel"}), c.links) << c.name;
}

// The fallback is the single scheme "tessmerel".
TEST(ServicesDeepLinks, SchemesComeFromTheSettingsBlockWithAFallback) {
  EXPECT_EQ(schemes_from_settings(nlohmann::json::parse(R"({"desktop":{"schemes":["tessmerel"]}})")), Strings{"tessmerel"});
  // The only case whose result differs from the fallback, so it is the one that proves the list is
  // really read. The parentheses keep the macro from splitting its arguments at the comma inside
  // the braces.
  EXPECT_EQ(schemes_from_settings(nlohmann::json::parse(R"({"desktop":{"schemes":["a","b"]}})")), (Strings{"a", "b"}));
  // A block of the wrong type must give the fallback rather than an exception.
  EXPECT_EQ(schemes_from_settings(nlohmann::json::parse(R"({"desktop":5})")), Strings{"tessmerel"});
  EXPECT_EQ(schemes_from_settings(nullptr), Strings{"tessmerel"});
}

// Launch links are asked for through launch_links(), while links of later launches are pushed to
// the listeners.
TEST(ServicesDeepLinks, LaunchLinksAreKeptAndSecondLaunchLinksAreAnnouncedAsOneArray) {
  auto links = make_deep_links({"tessmerel"}, {"tessmerel://local", "--verbose"});
  EXPECT_EQ(links->launch_links(), Strings{"tessmerel://local"});

  std::vector<nlohmann::json> heard_a, heard_b;
  // The id is kept because this listener is removed further down; the other one stays to the end.
  auto a = links->listen([&](const nlohmann::json& p) { heard_a.push_back(p); });
  links->listen([&](const nlohmann::json& p) { heard_b.push_back(p); });

  EXPECT_EQ(links->handle_arguments({"tessmerel://local", "x", "tessmerel://open?path=/o/t"}),
            (Strings{"tessmerel://local", "tessmerel://open?path=/o/t"}));
  // Exactly one call: the launch link was not replayed on listening, and the two links arrive
  // together instead of one call each. The check must stop the test, since the next line reads
  // element 0.
  ASSERT_EQ(heard_a.size(), 1u);
  EXPECT_EQ(heard_a[0], nlohmann::json::parse(R"(["tessmerel://local","tessmerel://open?path=/o/t"])"));
  EXPECT_EQ(heard_b, heard_a);

  // Nothing to announce without a link; an unlistened listener hears nothing more.
  EXPECT_TRUE(links->handle_arguments({"https://x.test", "--flag"}).empty());
  links->unlisten(a);
  links->handle_arguments({"tessmerel://team"});
  EXPECT_EQ(heard_a.size(), 1u);
  // Two of the three handovers since listening carried a link, so the remaining listener heard two
  // arrays; the one without links announced nothing, not even an empty array.
  EXPECT_EQ(heard_b.size(), 2u);
}

// Links without a listener are held and delivered during the first listen call itself, as no other
// call comes between listening and the check.
TEST(ServicesDeepLinks, LinksHandedOverBeforeAnyoneListensGoToTheFirstListenerInOrder) {
  auto links = make_deep_links({"tessmerel"}, {});
  // The return value names the links found even when nobody hears them yet.
  EXPECT_EQ(links->handle_arguments({"tessmerel://local"}), Strings{"tessmerel://local"});
  links->handle_arguments({"--x", "tessmerel://team", "tessmerel://open?path=/o/a"});
  std::vector<nlohmann::json> first, second;
  links->listen([&](const nlohmann::json& p) { first.push_back(p); });
  links->listen([&](const nlohmann::json& p) { second.push_back(p); });
  // One link from the first handover and two from the second are joined into a single array of
  // three.
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0], nlohmann::json::parse(R"(["tessmerel://local","tessmerel://team","tessmerel://open?path=/o/a"])"));
  EXPECT_TRUE(second.empty());
  // Held once: later links are announced to every listener as before.
  links->handle_arguments({"tessmerel://auth/done"});
  EXPECT_EQ(first.size(), 2u);
  EXPECT_EQ(second.size(), 1u);
}

TEST(ServicesDeepLinks, AListenerMayUnlistenWhileHearing) {
  auto links = make_deep_links({"tessmerel"}, {});
  int heard = 0;
  // Declared ahead of the callback and captured by reference, because the id exists only once
  // listen returns. No links are held at that point, so the callback cannot run before the id is
  // assigned.
  DeepLinks::ListenerId self = 0;
  self = links->listen([&](const nlohmann::json&) {
    ++heard;
    links->unlisten(self);
  });
  links->handle_arguments({"tessmerel://local"});
  links->handle_arguments({"tessmerel://local"});
  // Removal from within the callback takes effect by the next handover, and the announcement in
  // progress still completes.
  EXPECT_EQ(heard, 1);
}

// The expected text is the address as handed on, with its scheme in lower case. A valid escape
// such as %20 stays, while a percent sign without two hex digits is itself escaped: "100%zz"
// becomes "100%25zz". Only the first # begins the fragment; a second one becomes %23. Mail fields
// that are not let through are dropped by their decoded name, so "%61ttach" goes the same way as
// "attach", and the rest of the address still opens.
TEST(ServicesOpener, OpensOnlyWebAndMailAddresses) {
  struct Case {
    const char* url;
    const char* opened;  // null: refused
  } cases[] = {
      {"https://example.com/docs", "https://example.com/docs"},
      {"HTTP://example.com", "http://example.com"},
      {"mailto:team@example.com", "mailto:team@example.com"},
      {"MAILTO:team@example.com?Subject=Hi%20there&body=a%26b&cc=x@example.com",
       "mailto:team@example.com?Subject=Hi%20there&body=a%26b&cc=x@example.com"},
      // Fields a mail program may read as files to attach never reach it, however written.
      {"mailto:team@example.com?attach=/home/user/.ssh/id_ed25519&subject=Logs",
       "mailto:team@example.com?subject=Logs"},
      {"mailto:team@example.com?%61ttach=~/.ssh/id_rsa&ATTACHMENT=%2Fetc%2Fshadow&x-unknown=1",
       "mailto:team@example.com"},
      {"mailto:team@example.com#fragment", "mailto:team@example.com"},
      // What a browser follows raw after the authority reaches it escaped: no character is
      // anything but what the address says.
      {"https://example.com/a|b?family=A|B&a[0]=1#sec{1}", "https://example.com/a%7Cb?family=A%7CB&a%5B0%5D=1#sec%7B1%7D"},
      {"https://example.com/100%zz?q=%#a#b", "https://example.com/100%25zz?q=%25#a%23b"},
      {"https://example.com/\"'<>`^\\", "https://example.com/%22'%3C%3E%60%5E%5C"},
      {"https://example.com/caf\xc3\xa9", "https://example.com/caf%C3%A9"},
      {"mailto:team@example.com?subject=A|B{1}", "mailto:team@example.com?subject=A%7CB%7B1%7D"},
      {"https://exa|mple.com/", nullptr},
      {"https://example.com\\@evil.example/", nullptr},
      {"https://example.com/\xdd", nullptr},
      {"file:///etc/passwd", nullptr},
      {"javascript:alert(1)", nullptr},
      {"tessmerel://local", nullptr},
      {"ftp://example.com", nullptr},
      {"https://", nullptr},
      {"http:/relative", nullptr},
      {"https://example.com/a b", nullptr},
      {"https://example.com/\n", nullptr},
      {"-e https://example.com", nullptr},
      {"", nullptr},
      {"example.com", nullptr},
  };
  for (const auto& c : cases) {
    // A fresh opener for each case, so the list holds what this address alone caused.
    RecordingOpener opener;
    auto st = opener.open_url(c.url);
    if (c.opened) {
      ASSERT_TRUE(st) << c.url << ": " << st.error();
      // Comparing the whole list also shows that the address was handed on once.
      EXPECT_EQ(opener.opened(), Strings{c.opened});
    } else {
      EXPECT_FALSE(st) << c.url;
      EXPECT_FALSE(st.error().empty());
      EXPECT_TRUE(opener.opened().empty()) << c.url;
    }
  }
}

// A mail link's query is read to its end and no further, whatever it holds: an empty one
// before a fragment was once read past the end of the address.
TEST(ServicesOpener, AMailLinksFieldsAreReadWithinItsQuery) {
  // Each address here must open, with only its query trimmed. In "?&&subject=x&&#body=y" the query
  // ends at the #, its empty fields vanish and "subject=x" remains; the body belongs to the
  // fragment and goes with it. Kept fields stay as written: "%73ubject=%41" is recognised as a
  // subject but not decoded, and "cc==x" keeps its second equals sign.
  struct Case {
    const char* url;
    const char* opened;
  } cases[] = {
      {"mailto:a@b?", "mailto:a@b"},
      {"mailto:a@b?#", "mailto:a@b"},
      {"mailto:a@b?&#", "mailto:a@b"},
      {"mailto:a@b?#x", "mailto:a@b"},
      {"mailto:a@b??#", "mailto:a@b"},
      {"mailto:a@b?=&#", "mailto:a@b"},
      {"mailto:a@b?#subject=x", "mailto:a@b"},
      {"mailto:a@b?&&subject=x&&#body=y", "mailto:a@b?subject=x"},
      {"mailto:a@b?subject&body=&cc==x#", "mailto:a@b?subject&body=&cc==x"},
      {"mailto:a@b?%73ubject=%41&%zz=1&to=c@d#", "mailto:a@b?%73ubject=%41&to=c@d"},
      {"mailto:a@b?subject=x#&attach=/etc/passwd", "mailto:a@b?subject=x"},
  };
  for (const auto& c : cases) {
    RecordingOpener opener;
    auto st = opener.open_url(c.url);
    ASSERT_TRUE(st) << c.url << ": " << st.error();
    EXPECT_EQ(opener.opened(), Strings{c.opened}) << c.url;
  }
}

// An authority the URL parser would stop short of (and read the rest as a path) names another
// host than the browser would open: such an address is refused, not opened at a host it does
// not name.
TEST(ServicesOpener, AnAuthorityReadOnlyInPartIsRefused) {
  // In the first two, a numeric address is only the beginning of a longer name; others have a
  // second @ or a port followed by a letter. Port 65536 is one more than the largest possible,
  // 65535.
  for (const char* url : {"http://10.1.2.3.evil.example/x.bin", "https://203.0.113.5-evil.example/",
                          "https://x@hosted.example@evil.example/", "http://h:1x", "https://a@b@c",
                          "http://h:65536/"}) {
    RecordingOpener opener;
    EXPECT_FALSE(opener.open_url(url)) << url;
    EXPECT_TRUE(opener.opened().empty()) << url;
  }
}

TEST(ServicesOpener, OpensOnlyExistingAbsoluteFolders) {
  // mkdtemp overwrites the six X characters in place, so the template must be a writable string.
  std::string tmpl = (fs::temp_directory_path() / "tm-open-XXXXXX").string();
  const fs::path dir = mkdtemp(tmpl.data());
  fs::create_directory(dir / "with space");
  { std::ofstream(dir / "file.txt") << "x"; }

  // Shared by all the calls below, so that the final count can show that no refusal added an
  // entry.
  RecordingOpener opener;
  ASSERT_TRUE(opener.open_folder(dir / "with space"));
  // The folder is handed on as a file URL with symbolic links resolved and the space escaped. Only
  // the parent goes through canonical, because "with%20space" is not a name on disk.
  EXPECT_EQ(opener.opened().back(), "file://" + (fs::canonical(dir) / "with%20space").string());

  // Existing is not enough: a plain file is refused too.
  EXPECT_FALSE(opener.open_folder(dir / "file.txt"));
  // The reason reaches the user (the Show Logs dialog) with the path in typographic quotes.
  auto missing = opener.open_folder(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Refused to open “" + (dir / "missing").string() + "”: no such folder.");
  EXPECT_FALSE(opener.open_folder("relative/folder"));
  EXPECT_FALSE(opener.open_folder(""));
  // Still the one folder opened at the start, after four refusals: a file, a missing folder, a
  // relative path and an empty one.
  EXPECT_EQ(opener.opened().size(), 1u);
  fs::remove_all(dir);
}
