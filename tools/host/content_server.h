#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "pluginhost/records.h"

namespace host {

// What the host serves for one open action: its entries' files, the content handle it granted
// and the accounting of what it handed out. It answers each `content.read` request of the
// plug-in the way a careful host does: a request that is malformed, names something it may
// not, asks for more than the grant allows or reads an entry that is already finished is
// refused with an "error" reply; a served chunk carries `eof` when it ends the entry and
// `limit_reached` when the grant runs out before the entry's end. Each entry has one cursor:
// its chunks are handed out in order, and once finished the entry cannot be read again.
//
// Used by one thread; owns the open files of its entries and closes them when destroyed.
class ContentServer {
 public:
  ContentServer(std::string actionID, std::vector<std::string> paths,
                pluginhost::ContentHandle handle);
  ~ContentServer();
  ContentServer(const ContentServer&) = delete;
  ContentServer& operator=(const ContentServer&) = delete;

  // The reply to one request message of the plug-in, of type "response" or "error". It stays
  // valid until the next Answer, which reuses its memory.
  const pluginhost::Message& Answer(const pluginhost::Message& request);

  // What the last Answer did, for the host's timing report and its pacing of the reads.
  struct Served {
    bool refused = false;
    std::int64_t entry = -1;  // the entry the request named; -1 when it named none of ours
    bool finished = false;    // the reply carried eof
    std::int64_t entryBytes = 0;
    std::int64_t entryReads = 0;
  };
  const Served& last() const { return last_; }

  // Reads the chunk that the plug-in will most likely ask for next (the one after the last
  // served, of the same size, from the same entry) while the plug-in works on the last reply,
  // so that the next Answer finds it ready. An Answer for anything else reads as usual. The
  // replies and the accounting are the same either way.
  void ReadAhead();

 private:
  struct Entry {
    std::string path;
    int fd = -1;
    std::int64_t size = 0;
    std::int64_t offset = 0;  // the cursor
    std::int64_t bytes = 0;   // bytes handed out
    std::int64_t reads = 0;   // requests served
    bool closed = false;      // finished, stopped at a limit, or unreadable
  };

  bool validID(const std::string& id) const;
  const pluginhost::Message& refuse(const pluginhost::Message& request, std::int64_t entry = -1);
  const pluginhost::Message& serve(const pluginhost::Message& request, Entry& entry,
                                   std::int64_t index, std::int64_t maxBytes);
  // reply_ as the reply of the given type to request, with an empty payload whose buffer is
  // kept.
  pluginhost::Message& replyTo(const pluginhost::Message& request, const char* type);

  std::string actionID_;
  pluginhost::ContentHandle handle_;
  std::vector<Entry> entries_;
  std::unordered_set<std::string> seenIDs_;
  std::int64_t sessionBytes_ = 0;
  std::int64_t sessionReads_ = 0;
  Served last_;
  // The last reply, and the chunk read for it: a stream of replies reuses their memory
  // instead of taking a fresh megabyte-sized block (and handing it back) every time.
  pluginhost::Message reply_;
  pluginhost::ContentReadResult result_;
  // The chunk read ahead: `length` bytes asked for at `offset` of entry `entry` (-1: none);
  // `bytes` holds those that came, fewer only at the end of the file.
  struct aheadChunk {
    std::int64_t entry = -1;
    std::int64_t offset = 0;
    std::int64_t length = 0;
    base::Bytes bytes;
  };
  aheadChunk ahead_;
};

}  // namespace host
