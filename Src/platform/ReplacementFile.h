// The file an output is written to: planned at its name when the caller
// agrees to it, written as a new file beside it, and put in place at the end
// only where the caller agreed. Everything after the plan goes through what
// is held open (the folder, the new file), never through a name looked up
// again, so a name that changed meanwhile is never taken for the old one.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace platform {

// What keeps an output from being made or replaced faithfully.
enum TReplaceBlock {
  rbNone,
  rbOtherUser,      // another user's file: this process cannot give it that owner
  rbOtherGroup,     // of a group this process is not in
  rbOtherLinks,     // other names of the file would keep the old content
  rbStickyFolder,   // another user's file in a sticky folder this process does not own
  rbWriteProtected, // the file may not be written by this process
  rbFolderReadOnly, // its folder may not be written by this process
  rbForeignLink,    // a link of another user in a sticky folder open to all,
                    // which the kernel's link protection would not follow
};

// What the name of a planned output stands for, links followed.
enum TTargetKind {
  tkFree,     // nothing: a new file takes the name
  tkRegular,  // a regular file, replaced by the new one
  tkOther,    // a pipe, a device or a socket: written as it is
};

// Why Place put the file beside the planned name rather than at it.
enum TBesideReason {
  brNone,     // at the name
  brTaken,    // something that was not agreed on took the name during the run
  brBlocked,  // the agreed file may no longer be replaced (see BesideBlock)
};

// "name (n).ext": the n-th free name beside name, the extension kept.
std::string NumberedName(const std::string& name, int n);

class TReplacementFile {
 public:
  TReplacementFile() = default;
  ~TReplacementFile() { Reset(); }
  TReplacementFile(const TReplacementFile&) = delete;
  TReplacementFile& operator=(const TReplacementFile&) = delete;

  // At the set-up, touching nothing: follows the links at name (refusing,
  // with rbForeignLink, one the kernel's link protection would not follow),
  // holds the last folder open and notes what the name stands for: nothing,
  // or the regular file the caller agrees to replace. 0 with kind and block
  // set (rbNone: the output may be made), or -errno (-EISDIR for a folder).
  int Plan(const std::string& name, TTargetKind& kind, TReplaceBlock& block);
  bool Planned() const { return folder_ >= 0; }
  // The planned name with its links and folder resolved.
  const std::string& Target() const { return target_; }
  // At the start: the folder and, while it is still at the name, the agreed
  // file are checked again. 0 with block set, or -errno.
  int Recheck(TReplaceBlock& block);

  // Makes the new file in the planned folder, with the agreed file's owner,
  // group and permission bits. On Linux it has no name while it is written
  // (O_TMPFILE), so a process that dies leaves nothing; where the file system
  // cannot do that it gets a hidden name holding the process id, locked while
  // the file is in use, and the hidden files of this user that no process
  // uses any more are removed first. 0 or -errno.
  int Create();
  bool Active() const { return fd_ >= 0; }
  // The new file, for writing and for reading it back; owned here.
  int Descriptor() const { return fd_; }

  // Puts the file on the disk, then in place: over the agreed file while
  // that very file is still at the name and may still be replaced; at the
  // name when it is free; else beside it, at the first free NumberedName.
  // Nothing else is ever replaced. 0, or -errno with the file still here
  // for Discard (-ESTALE: its hidden name no longer holds it).
  int Place();
  // Where Place put the file, and why there when not at the planned name.
  const std::string& PlacedName() const { return placed_; }
  TBesideReason Beside() const { return beside_; }
  TReplaceBlock BesideBlock() const { return besideBlock_; }

  // Removes the new file; the plan and the name stay as they are.
  void Discard();
  // Discards and forgets the plan.
  void Reset();

 private:
  // The name still holds the agreed file; st: what it holds.
  bool AgreedAtName(struct stat& st) const;
  int ExchangeWithAgreed();
  // After the hidden name was renamed to name: 0 when name holds the file,
  // which is then placed, or -ESTALE.
  int Placed(const std::string& name);
  int MatchOwnerAndMode(uid_t uid, gid_t gid, mode_t mode);

  int folder_ = -1;        // the planned name's folder (O_PATH)
  std::string folderPath_; // its resolved path, for texts
  std::string base_;       // the planned name within it
  std::string target_;
  bool agreed_ = false;    // a regular file was at the name at the plan
  dev_t agreedDev_ = 0;
  ino_t agreedIno_ = 0;

  int fd_ = -1;            // the new file: an unnamed file lives by it
  std::string hidden_;     // its hidden name in the folder, when it has one
  uid_t newUid_ = 0;       // what a file new at a free name is made with
  gid_t newGid_ = 0;
  mode_t newMode_ = 0;

  std::string placed_;
  TBesideReason beside_ = brNone;
  TReplaceBlock besideBlock_ = rbNone;
};

}  // namespace platform
