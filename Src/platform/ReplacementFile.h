// The file an output is written to: planned at its name with what the
// caller agreed to there, written as a new file beside it, and put in place
// at the end only where the caller agreed. Everything after the plan goes
// through what is held open (the folder, the new file), never through a name
// looked up again, so a name that changed meanwhile is never taken for the
// old one.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <functional>
#include <string>
#include <vector>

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
                    // anywhere in the path, which the kernel's link
                    // protection would not follow
  rbOthersLink,     // for root: another user's link in a folder root does
                    // not own, anywhere in the path, which that user may
                    // point anywhere
};

// What a caller agreed to at an output's name, noted where it agreed (a
// save dialog's answer): that the name was free, the one regular file there
// that it agreed to replace, or something else that is written as it is (a
// pipe, a device, a link leading nowhere). Consent is never taken from what
// the name holds later: a file that is not the agreed one, or the agreed one
// once changed, is kept, and the new file goes beside it.
enum TConsentKind {
  ckFreeName,  // nothing was at the name, not even a link
  ckFile,      // this regular file (links followed), unchanged
  ckAsItIs,    // what the name leads to, written as it is
};

struct TConsent {
  TConsentKind kind = ckFreeName;
  // The agreed file (ckFile): a rewrite changes its size or its change
  // time, a swap its device or inode.
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec ctime {};
};

// Consent to what name holds now, links followed: for a caller whose
// agreement is given at this moment.
TConsent ConsentTo(const std::string& name);

// What the name of a planned output stands for, links followed.
enum TTargetKind {
  tkFree,     // nothing: a new file takes the name
  tkRegular,  // the agreed regular file, replaced by the new one
  tkOther,    // a pipe, a device or a socket: written as it is
  tkTaken,    // something the caller did not agree to: kept, the new file
              // goes beside it
};

// Why Place put the file beside the planned name rather than at it.
enum TBesideReason {
  brNone,       // at the name
  brTaken,      // something that was not agreed on took the name during the run
  brBlocked,    // the agreed file may no longer be replaced (see BesideBlock)
  brNotAgreed,  // the name held, when the output was planned, what the
                // caller had not agreed to replace
};

// A file's identity: its device and inode.
struct TFileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const TFileId&) const = default;
};
// The identity of the file name leads to, links followed: false when there
// is none.
bool FileIdOf(const std::string& name, TFileId& id);

// A file that a run writes where it stands, not through a new file put in
// place at the end (a muxer's segments and playlists, statistics files).
struct TFileInPlace {
  int fd = -1;     // the caller's to close
  TFileId id;
  bool regular = false;
  bool pipe = false;  // left non-blocking: a write that would wait fails with EAGAIN
};
// Opens path to be written as the kernel's protections would let it be
// opened, whatever they are set to here: links are followed but not one
// that the link protection would not follow (block := rbForeignLink), and
// another user's regular file in a sticky folder open to all that is not
// that user's is not written (rbStickyFolder). A free name gets a new file;
// a file there is opened as it is, not emptied, for the caller to judge
// (its id) before it empties it (FileTruncate). A pipe without a reader
// is not waited for: -ENXIO. 0 with file.fd open or block set, or -errno.
int OpenInPlace(const std::string& path, bool readToo, TFileInPlace& file, TReplaceBlock& block);
// What OpenInPlace would open at path, judged as it judges it, touching
// nothing; or, without followLast, what a rename to path would replace (a
// link at the name is replaced itself, not followed). 0 with block set and,
// when the name holds a file (not a folder), taken and its id; or -errno.
int LookInPlace(const std::string& path, bool followLast, bool& taken, TFileId& id, TReplaceBlock& block);

// What a judge says of the file at a name about to be written or taken (its
// identity, null for a free name; what keeps it, block): "" admits it,
// else the reason in words.
using TPlaceJudge = std::function<std::string(const TFileId* file, TReplaceBlock block)>;
// What LookInPlace finds at path, judged: 0 when judge admits it; -EPERM
// with its reason in refusal; or LookInPlace's -errno.
int JudgeInPlace(const std::string& path, bool followLast, const TPlaceJudge& judge, std::string& refusal);

class TReplacementFile;

// A private folder (its owner's alone, hidden in the folder it stands
// for) that a library writes its files in, out of other processes' reach:
// the renames and removals the library makes stay among its own files. At
// the end each file is put into the folder beside under its own name, or
// all go with the folder. The folder is locked while it lives, and such
// folders of this user that no process holds, left by runs that died, are
// removed when one is made beside them.
class TStagingFolder {
 public:
  TStagingFolder() = default;
  ~TStagingFolder() { Remove(); }
  TStagingFolder(const TStagingFolder&) = delete;
  TStagingFolder& operator=(const TStagingFolder&) = delete;

  // Makes the folder in the folder that holds path, reached as OpenInPlace
  // reaches it (block: a link on the way that is not followed; nothing
  // made). 0 or -errno.
  int Make(const std::string& path, TReplaceBlock& block);
  // Makes it in the folder of a planned replacement file, whose file
  // Adopt then takes from it.
  int Make(const TReplacementFile& planned);
  bool Made() const { return self_ >= 0; }
  // The folder the library writes in, and the one its files go to.
  const std::string& Path() const { return path_; }
  const std::string& Beside() const { return besidePath_; }

  // A copy of the regular file from, as name: what a library reads back
  // before it writes on. 0, or -errno (-ENOENT: no such file).
  int CopyIn(const std::string& from, const std::string& name);
  // The names of the files in the folder, sorted, but for a copy the
  // library left as it was.
  std::vector<std::string> Files() const;
  // Puts file name on the disk, then into the folder beside under the same
  // name, once judge admitted what that name leads to (as OpenInPlace
  // judges it); it replaces what the name holds as a rename does (a link
  // itself, not what it leads to). 0; -EPERM with the judge's reason in
  // refusal; or -errno.
  int Place(const std::string& name, const TPlaceJudge& judge, std::string& refusal);
  // Removes the folder with all that is still in it.
  void Remove();

 private:
  friend class TReplacementFile;
  int MakeIn(int dir, const std::string& dirPath, const std::string& base);

  int beside_ = -1;  // the folder it stands in (O_PATH)
  int self_ = -1;    // the folder itself, open and locked
  std::vector<struct stat> copies_;  // the copies as made
  std::string name_;  // its name there
  std::string path_;
  std::string besidePath_;
};

// For tests: from this call on, this process makes and places its output
// files as in a folder whose file system has no unnamed files (EOPNOTSUPP),
// no rename flags (EINVAL) and no hard links (EPERM), as many FUSE folders.
void ActAsFolderWithoutLinks(bool on);

class TReplacementFile {
 public:
  TReplacementFile() = default;
  ~TReplacementFile() { Reset(); }
  TReplacementFile(const TReplacementFile&) = delete;
  TReplacementFile& operator=(const TReplacementFile&) = delete;

  // At the set-up, touching nothing: follows the links in name (refusing,
  // with rbForeignLink, one the kernel's link protection would not follow,
  // in any folder of the path), holds the last folder open and notes what
  // the name stands for, given what the caller agreed to: nothing, the
  // agreed file, or what it did not agree to (tkTaken). A link at the name
  // is followed only when the caller agreed to what it leads to. 0 with kind
  // and block set (rbNone: the output may be made), or -errno (-EISDIR for a
  // folder the caller chose).
  int Plan(const std::string& name, const TConsent& consent, TTargetKind& kind, TReplaceBlock& block);
  bool Planned() const { return folder_ >= 0; }
  // The planned name with its links and folder resolved.
  const std::string& Target() const { return target_; }
  // At the start: the folder and, while it is still at the name, the agreed
  // file are checked again. 0 with block set, or -errno.
  int Recheck(TReplaceBlock& block);

  // Makes the new file in the planned folder, with the agreed file's owner
  // and group, readable by its owner alone until Place gives it its final
  // permission bits. On Linux it has no name while it is written
  // (O_TMPFILE), so a process that dies leaves nothing; where the file system
  // cannot do that it gets a hidden name holding the process id. Either way
  // the file is locked while it is in use (a hidden name it gets at the end
  // shows the lock), and the hidden files of this user that no process holds
  // locked, left by runs that died, are removed first; a file this process
  // has open (an input of the run) never is, nor any where the files it has
  // open cannot be told. Nothing here waits for another process. 0 or
  // -errno.
  int Create();
  // In place of Create: the file name that a library wrote in staging,
  // made in the planned folder (TStagingFolder::Make(planned)), becomes the
  // new file, taken out of staging. 0 or -errno (-ENOENT: no such file).
  int Adopt(TStagingFolder& staging, const std::string& name);
  bool Active() const { return fd_ >= 0; }
  // The new file, for writing and for reading it back; owned here.
  int Descriptor() const { return fd_; }

  // Puts the file on the disk, then in place: over the agreed file while
  // that very file, unchanged, is still at the name and may still be
  // replaced; at the name when it is free (also when the agreed file went);
  // else beside it, at the first free NumberedName (NumberedNames.h),
  // counting on from a number the name has already. Nothing else is ever
  // replaced. 0, or -errno with the file still here for Discard (-ESTALE:
  // its hidden name no longer holds it).
  int Place();
  // Where Place put the file (in the folder where it is now, should it have
  // been renamed), and why there when not at the planned name.
  const std::string& PlacedName() const { return placed_; }
  TBesideReason Beside() const { return beside_; }
  TReplaceBlock BesideBlock() const { return besideBlock_; }

  // Removes the new file; the plan and the name stay as they are.
  void Discard();
  // Discards and forgets the plan.
  void Reset();

 private:
  friend class TStagingFolder;
  // The name still holds the agreed file, unchanged; st: what it holds.
  bool AgreedAtName(struct stat& st) const;
  int ExchangeWithAgreed();
  // After the hidden name was renamed to name: 0 when name holds the file,
  // which is then placed, or -ESTALE.
  int Placed(const std::string& name);
  int MatchOwner(uid_t uid, gid_t gid);
  int MatchOwnerAndMode(uid_t uid, gid_t gid, mode_t mode, bool mayStay);

  int folder_ = -1;        // the planned name's folder (O_PATH)
  std::string folderPath_; // its resolved path, for texts
  std::string base_;       // the planned name within it
  std::string target_;
  // The agreed file, when it was at the name at the plan (ckFile); else a
  // free name's consent, which agrees to no file.
  TConsent agreedFile_;
  bool notAgreed_ = false; // something not agreed to was at the name at the plan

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
