// A new file that takes an existing file's name once it is whole, keeping
// all that the old file was but its content.
#pragma once

#include <string>

namespace platform {

// What keeps an existing regular file from being replaced by one with its
// owner, group and permission bits.
enum TReplaceBlock {
  rbNone,
  rbOtherUser,     // another user's file: this process cannot give it that owner
  rbOtherGroup,    // of a group this process is not in
  rbOtherLinks,    // other names of the file would keep the old content
  rbStickyFolder,  // another user's file in a sticky folder this process does not own
};

// For an existing regular file: 0 with block set (rbNone when it may be
// replaced). -EACCES when the file is write-protected for this process or
// its folder cannot be written; other -errno when they cannot be examined.
// The file's write bit for this process decides, not only its privilege:
// a privileged process counts as the file's owner.
int CheckReplaceable(const std::string& path, TReplaceBlock& block);

// The new file is made in the target's folder. On Linux it has no name
// while it is written (O_TMPFILE), so a process that dies leaves nothing;
// where the file system cannot do that it gets a hidden name holding the
// process id, and a later file made in that folder removes those whose
// process is gone.
class TReplacementFile {
 public:
  TReplacementFile() = default;
  ~TReplacementFile() { Discard(); }
  TReplacementFile(const TReplacementFile&) = delete;
  TReplacementFile& operator=(const TReplacementFile&) = delete;

  // Makes the file for target (a regular file or a free name, links
  // resolved), with an existing target's owner, group and permission bits.
  // 0 or -errno.
  int Create(const std::string& target);
  bool Active() const { return fd_ >= 0; }
  // The name to open the file by, for writing and for reading it back.
  const std::string& WriteName() const { return writeName_; }
  // Puts the file on the disk and then in the target's place in one step.
  // -EEXIST when something that is not a regular file took the target's
  // name meanwhile: that is never replaced. 0 or -errno; after a failure
  // Discard still removes the file.
  int Place();
  // Removes the file; the target stays as it is.
  void Discard();

 private:
  std::string target_;
  std::string writeName_;
  std::string named_;  // the file's hidden name, when it has one
  int fd_ = -1;        // held open until placed: an unnamed file lives by it
};

// The hidden files that runs of processes now gone left in folder are
// removed; those of live processes and every other file stay.
void RemoveLeftoverReplacements(const std::string& folder);

}  // namespace platform
