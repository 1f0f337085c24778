/*
 * Checks which error viewer::ValidateReference gives for a picture selection and its content
 * handle, and which rule wins when two are broken. Valid builds a selection that passes, and
 * WithHandle derives variants from it by changing the handle. A table of cases covers the handle's
 * fields at their limits, and two further tests cover name lengths and the order of the errors.
 * Each selection is built afresh, so no state passes between tests.
 */
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "viewer/reference.h"

namespace {

using pluginhost::ContentHandle;
using pluginhost::ViewerReference;

// The numeric limits sit at the highest values accepted, so a case only has to add one to break a
// rule, as 65537 does for MaxChunkBytes. EntryCount follows `names`, which keeps the two in
// agreement for any count.
ViewerReference Valid(int names = 3) {
  ViewerReference ref;
  for (int i = 0; i < names; ++i)
    ref.Names.push_back('p' + std::to_string(i) + ".jpg");
  auto h = std::make_shared<ContentHandle>();
  h->Token = std::string(64, 'a');
  h->SchemaVersion = 1;
  h->MaxChunkBytes = 65536;
  h->MaxTotalBytes = 67108864;
  h->MaxReadRequests = 1024;
  h->EntryCount = names;
  h->MaxSessionTotalBytes = 4294967296;
  h->MaxSessionReadRequests = 65536;
  ref.Content = h;
  return ref;
}

// Applies a change to the content handle of a valid selection.
ViewerReference WithHandle(const std::function<void(ContentHandle&)>& change, int names = 3) {
  ViewerReference ref = Valid(names);
  auto h = std::make_shared<ContentHandle>(*ref.Content);
  // Runs after EntryCount was set from `names`, so a change can make them disagree: 2 names with
  // EntryCount set to 3.
  change(*h);
  ref.Content = h;
  return ref;
}

struct Case {
  const char* name;
  ViewerReference ref;
  base::Error want;
};

TEST(ValidateReference, RulesInTheirOrder) {
  // A default-constructed error stands for success.
  const base::Error ok;
  const auto bad = viewer::kInvalidViewerReference;
  const auto token = viewer::kInvalidViewerToken;
  // Changes the reference itself, where WithHandle changes the handle inside it.
  auto with = [](auto change) {
    ViewerReference r = Valid();
    change(r);
    return r;
  };
  // A token of the wrong length gives `bad`; one of 64 bytes with a character outside the accepted
  // set gives `token`. The two-byte character follows 62 letters, so the length is still 64 bytes
  // and only the character rule is broken.
  std::vector<Case> cases = {
      {"valid", Valid(), ok},
      {"one-character url", with([](auto& r) { r.URL = "x"; }), bad},
      {"reference token", with([](auto& r) { r.Token = "t"; }), bad},
      {"no content handle", with([](auto& r) { r.Content.reset(); }), bad},
      {"schema 0", WithHandle([](auto& h) { h.SchemaVersion = 0; }), bad},
      {"schema 2", WithHandle([](auto& h) { h.SchemaVersion = 2; }), bad},
      {"entry count absent", WithHandle([](auto& h) { h.EntryCount = 0; }), bad},
      {"3 entries, 2 names", WithHandle([](auto& h) { h.EntryCount = 3; }, 2), bad},
      {"4096 entries", WithHandle([](auto&) {}, 4096), ok},
      {"4097 entries", WithHandle([](auto&) {}, 4097), bad},
      {"chunk 65536", WithHandle([](auto& h) { h.MaxChunkBytes = 65536; }), ok},
      {"chunk 65537", WithHandle([](auto& h) { h.MaxChunkBytes = 65537; }), bad},
      {"chunk 0", WithHandle([](auto& h) { h.MaxChunkBytes = 0; }), bad},
      {"total 67108865", WithHandle([](auto& h) { h.MaxTotalBytes = 67108865; }), bad},
      {"total -1", WithHandle([](auto& h) { h.MaxTotalBytes = -1; }), bad},
      {"reads 1025", WithHandle([](auto& h) { h.MaxReadRequests = 1025; }), bad},
      {"session bytes = entry bytes",
       WithHandle([](auto& h) { h.MaxSessionTotalBytes = h.MaxTotalBytes; }), ok},
      {"session bytes one below",
       WithHandle([](auto& h) { h.MaxSessionTotalBytes = h.MaxTotalBytes - 1; }), bad},
      {"session bytes 4294967297", WithHandle([](auto& h) { h.MaxSessionTotalBytes = 4294967297; }),
       bad},
      {"session bytes absent", WithHandle([](auto& h) { h.MaxSessionTotalBytes = 0; }), bad},
      {"session reads = entry reads",
       WithHandle([](auto& h) { h.MaxSessionReadRequests = h.MaxReadRequests; }), ok},
      {"session reads 65537", WithHandle([](auto& h) { h.MaxSessionReadRequests = 65537; }), bad},
      {"token 63 bytes", WithHandle([](auto& h) { h.Token.pop_back(); }), bad},
      {"token 65 bytes", WithHandle([](auto& h) { h.Token += "a"; }), bad},
      {"token absent", WithHandle([](auto& h) { h.Token.clear(); }), bad},
      {"token uppercase", WithHandle([](auto& h) { h.Token[10] = 'A'; }), token},
      {"token two-byte character",
       WithHandle([](auto& h) { h.Token = std::string(62, 'a') + "\xc3\xa9"; }), token},
      {"token blank", WithHandle([](auto& h) { h.Token[0] = ' '; }), token},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(viewer::ValidateReference(c.ref), c.want) << c.name;
  }
}

TEST(ValidateReference, NameLimits) {
  ViewerReference ref = WithHandle([](auto&) {}, 32);
  for (auto& n : ref.Names)
    n.assign(4096, 'n');
  // 32 × 4096 is 131072 bytes of names in total, and no error comes back.
  EXPECT_FALSE(viewer::ValidateReference(ref)) << "32 names of 4096 bytes pass";
  ref.Names[31].push_back('n');
  EXPECT_EQ(viewer::ValidateReference(ref), viewer::kNamesTooLarge);

  ViewerReference single = WithHandle([](auto&) {}, 1);
  // One name of 4097 bytes is far below that total, so the length of a single name is limited too.
  single.Names[0].assign(4097, 'n');
  EXPECT_EQ(viewer::ValidateReference(single), viewer::kNamesTooLarge);

  ViewerReference emptyNames = WithHandle([](auto&) {}, 2);
  // Still two names, matching EntryCount; being empty and equal does not make them invalid.
  emptyNames.Names = {"", ""};
  EXPECT_FALSE(viewer::ValidateReference(emptyNames));
}

TEST(ValidateReference, BadTokenCharacterWinsOverTooLongNames) {
  // Replacing one character keeps the token at 64 bytes, so its length rule holds and the
  // character rule competes with the 5000-byte name.
  ViewerReference ref = WithHandle([](auto& h) { h.Token[0] = 'G'; }, 1);
  ref.Names[0].assign(5000, 'n');
  EXPECT_EQ(viewer::ValidateReference(ref), viewer::kInvalidViewerToken);
}

}  // namespace
