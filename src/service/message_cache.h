#pragma once
// The cache of undelivered messages: an SQLite file holding each event a
// device sent for its owner until the owner's callback server has accepted
// a call carrying it. Service thread only; the connection is used by nothing
// else.
//
// Durability: the file keeps SQLite's rollback journal and every connection
// runs with synchronous=FULL. Outside a group a row is in the file (through
// the journal's commit) before Insert returns; inside one (BeginGroup) it is
// there once EndGroup has committed the group. Either way it survives the
// process being killed at any moment after the commit, and a crash of the
// whole machine or a power loss after it leaves neither a lost row nor a
// damaged file. Groups exist because a commit waits for the disk: one per
// row limits the cache to a few hundred rows a second on a plain disk.
#include <cstdint>
#include <optional>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/event_log.h"

struct sqlite3;

namespace kavor2::service {

// The cache file: the program file's name with the extension ".S3DB", in
// the data directory.
std::filesystem::path CacheFileFor(const std::filesystem::path& program_file,
                                   const std::filesystem::path& data_directory);

// A database open error other than a missing file (the start-up fails with
// "Initialization error").
class ECacheOpenError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TMessageCache {
 public:
  struct Row {
    std::string IDTransaction;
    std::string IDDevice;
    std::string Data;
  };

  explicit TMessageCache(platform::EventLog& log) : log_(log) {}
  ~TMessageCache();
  TMessageCache(const TMessageCache&) = delete;
  TMessageCache& operator=(const TMessageCache&) = delete;

  // Opens the file, or creates it with the table and its index when it does
  // not exist (a failing schema statement is logged as "Database create
  // error : " and the connection stays, without a usable table until an
  // insert finds room to finish the schema). A file that is not a usable
  // cache (empty, damaged, no table) is logged, renamed aside with the
  // suffix ".damaged-<time>" and made again. Throws
  // ECacheOpenError when the file exists but cannot be opened or read for
  // another reason (permissions, I/O); it is left as it is then.
  void Open(const std::filesystem::path& file);
  bool Connected() const { return db_ != nullptr; }
  // Commits an open group (EndGroup), then closes.
  void Close();

  // Each logs its own errors with the cache's texts and never throws. An
  // insert that finds the file damaged moves it aside, makes a new one (as
  // Open does) and stores the row there.
  // Insert says whether the row was stored.
  bool Insert(std::string_view transaction, std::string_view device_text, std::string_view data_hex);
  void DeleteTransaction(std::string_view transaction);
  // Every row of the device, in the order SQLite gives them, while the query
  // is open (visit must not change the table). False when the query could
  // not be run or broke off (logged).
  bool ForEachRow(std::string_view device_text, const std::function<void(const Row&)>& visit);
  void Rekey(std::string_view old_transaction, std::string_view new_transaction);

  // Opens a group: the inserts, deletes and re-keys that follow share one
  // transaction until EndGroup. Nothing when a group is open already or the
  // transaction cannot be begun (the rows are then committed one by one).
  void BeginGroup();
  // Commits the open group, if any. When the commit fails (a full disk, say)
  // it is logged as an insert error and the group's rows are inserted again
  // one by one, each failure logged as Insert logs it. Close commits too.
  void EndGroup();
  bool InGroup() const { return group_open_; }

  // The number of rows now; nothing when there is no usable table.
  std::optional<std::uint64_t> RowCount();
  // Rows of the table, for checks: (transaction, device, data).
  std::vector<Row> AllRows();

 private:
  void Create(const std::filesystem::path& file);
  // Closes the connection without committing: an open group is dropped.
  void CloseConnection();
  // Runs the schema statements from schema_next_ on; false at the first that
  // fails (logged as a create error when `log_error`).
  bool RunSchema(bool log_error);
  // Open again on the same file; false when that left no connection.
  bool Reopen();
  enum TCheck { ckUsable, ckDamaged, ckFailed };
  // Whether the open file is a sound cache; `why` says what is wrong.
  TCheck Check(std::string& why);
  bool Exec(const char* sql, std::string& error);
  // An insert of the open group: remembered so a failed commit can store
  // the row again.
  bool InsertRow(std::string_view transaction, std::string_view device_text, std::string_view data_hex);
  // The group's transaction ended without its commit (SQLite rolled it back
  // after an error, or the file was made anew): its rows go in one by one.
  void RecoverGroup();

  platform::EventLog& log_;
  sqlite3* db_ = nullptr;
  std::filesystem::path file_;
  // The first schema statement not yet run on a file this object made; an
  // opened file has its schema.
  std::size_t schema_next_ = SIZE_MAX;
  bool group_open_ = false;
  std::vector<Row> group_rows_;  // inserted in the open group, less those deleted since
};

}  // namespace kavor2::service
