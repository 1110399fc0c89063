// Extraction of the managed pair from its zip archive. The archive comes
// from the network, so only bare file names are accepted (nothing can name
// a path), links and folders are refused, and both the declared and the
// actually inflated sizes are capped.
#include <sys/stat.h>
#include <zip.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/defer.h"
#include "ffmpegsetup/internal/archive.h"
#include "platform/files.h"

namespace zelmar::ffmpegsetup::internal {

namespace {

// Creator systems of the zip format whose attributes are Unix modes or
// MS-DOS attributes.
constexpr uint8_t kCreatorFAT = 0;
// The numbers are those of the zip format's creator byte; specialEntry uses them to choose which
// half of the external attributes to read.
constexpr uint8_t kCreatorUnix = 3;
constexpr uint8_t kCreatorNTFS = 11;
constexpr uint8_t kCreatorVFAT = 14;
constexpr uint8_t kCreatorMacOSX = 19;
constexpr uint32_t kDosDirectory = 0x10;

// Refuses any ".." inside the name, not just a leading one, so "a..b" fails too. An empty name
// fails as well, which is how extractPair rejects an entry whose name cannot be read.
bool bareName(std::string_view name) {
  return !name.empty() && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos && name.find("..") == std::string_view::npos;
}

// True for an entry that is not a plain file: a link, a folder, or another
// special type recorded in its Unix mode.
bool specialEntry(zip_t* za, zip_uint64_t index) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(za, index, 0, &opsys, &attributes) != 0) return false;
  switch (opsys) {
    case kCreatorUnix:
    case kCreatorMacOSX: {
      // Unix creators keep the mode in the upper 16 bits: 0x81ED0000 gives 0100755, a regular
      // file, while 0xA1FF0000 gives 0120777, a symbolic link. A mode without type bits counts as
      // a plain file.
      mode_t mode = attributes >> 16;
      return (mode & S_IFMT) != 0 && !S_ISREG(mode);
    }
    case kCreatorFAT:
    case kCreatorNTFS:
    case kCreatorVFAT:
      return (attributes & kDosDirectory) != 0;
    default:
      return false;
  }
}

// A wanted entry that passed the checks. The index lets the later steps reopen the very entry that
// was checked, without a second lookup by name.
struct keptEntry {
  zip_uint64_t index;
  std::string name;
};

// Inflates one entry into a new file in chunks of kDownloadChunkBytes. On failure a partial file
// may stay at destPath; Install gets rid of it by removing the whole staging folder.
Error extractFile(zip_t* za, const keptEntry& entry, const std::string& destPath) {
  zip_file_t* in = zip_fopen_index(za, entry.index, 0);
  if (!in) {
    return Errorf("%w: opening %s: %s", ErrUnsafeArchive(), entry.name,
                  zip_error_strerror(zip_get_error(za)));
  }
  Defer closeEntry([in] { zip_fclose(in); });

  platform::OutFile out;
  // The mode has the execute bits because Install runs the extracted tools before it moves them
  // into place.
  if (Error err = out.CreateExclusive(destPath, 0755)) {
    return Errorf("ffmpegsetup: creating %s: %w", destPath, err);
  }
  // One byte past the cap tells an oversized entry from one that fits exactly.
  constexpr int64_t kCopyLimit = kMaxExecutableBytes + 1;
  std::vector<char> buf(kDownloadChunkBytes);
  int64_t copied = 0;
  std::string copyErr;
  while (copied < kCopyLimit) {
    // The last request is cut to what is left of the limit, so copied can reach kCopyLimit but not
    // pass it. The equality test after the loop depends on this.
    auto want = static_cast<zip_uint64_t>(
        std::min<int64_t>(static_cast<int64_t>(buf.size()), kCopyLimit - copied));
    zip_int64_t n = zip_fread(in, buf.data(), want);
    if (n < 0) {
      copyErr = zip_file_strerror(in);
      break;
    }
    if (n == 0) break;
    if (Error err = out.Write(std::string_view(buf.data(), static_cast<size_t>(n)))) {
      copyErr = err.Message();
      break;
    }
    copied += n;
  }
  // The file is closed before any error is returned, but a copy error is reported first because it
  // is the earlier cause.
  Error closeErr = out.Close();
  if (!copyErr.empty()) {
    return Errorf("%w: extracting %s: %s", ErrUnsafeArchive(), entry.name, copyErr);
  }
  if (closeErr) return Errorf("ffmpegsetup: closing %s: %w", destPath, closeErr);
  // With a cap of 10 bytes the limit would be 11: an entry of 10 ends with copied at 10 and
  // passes, while one of 12 stops at 11 and is refused.
  if (copied == kCopyLimit) {
    return Errorf("%w: %s exceeds size limit", ErrUnsafeArchive(), entry.name);
  }
  return {};
}

}  // namespace

// Works in two passes: the first checks the name and type of every entry and picks out the pair,
// the second writes. A bad entry at the end of the archive therefore still stops the extraction
// before destDir is created.
Error extractPair(const std::string& archivePath, const std::string& destDir,
                  std::string_view goos) {
  int code = 0;
  zip_t* za = zip_open(archivePath.c_str(), ZIP_RDONLY, &code);
  if (!za) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, code);
    // The text is copied into a string because zip_error_fini releases the storage behind it.
    std::string text = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return Errorf("%w: opening archive: %s", ErrUnsafeArchive(), text);
  }
  // The archive is only read, so it is discarded rather than closed with zip_close, which is the
  // call that writes changes back.
  Defer closeArchive([za] { zip_discard(za); });

  bool windows = goos == "windows";
  const std::string wanted[2] = {windows ? "ffmpeg.exe" : "ffmpeg",
                                 windows ? "ffprobe.exe" : "ffprobe"};
  bool seen[2] = {false, false};
  std::vector<keptEntry> kept;

  zip_int64_t count = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    auto index = static_cast<zip_uint64_t>(i);
    // The raw flag returns the stored bytes without conversion, so the checks and the comparison
    // see the same name.
    const char* raw = zip_get_name(za, index, ZIP_FL_ENC_RAW);
    std::string name = raw ? raw : "";
    if (!bareName(name)) return Errorf("%w: unexpected entry %q", ErrUnsafeArchive(), name);
    if (specialEntry(za, index)) {
      return Errorf("%w: unsupported entry %q", ErrUnsafeArchive(), name);
    }
    int which = name == wanted[0] ? 0 : name == wanted[1] ? 1 : -1;
    // Other entries, such as a licence text, are skipped, but only after passing the same name and
    // type checks as the pair.
    if (which < 0) continue;
    if (seen[which]) return Errorf("%w: duplicate entry %q", ErrUnsafeArchive(), name);
    seen[which] = true;
    kept.push_back({index, name});
  }
  // An empty archive ends here as well. Past this loop, kept holds exactly one entry for each
  // wanted name.
  for (int i = 0; i < 2; ++i) {
    if (!seen[i]) return Errorf("%w: missing %s", ErrUnsafeArchive(), wanted[i]);
  }

  if (Error err = platform::MkdirAll(destDir, 0755)) {
    return Errorf("ffmpegsetup: creating extraction directory: %w", err);
  }
  for (const keptEntry& entry : kept) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, entry.index, 0, &st) != 0) {
      return Errorf("%w: opening %s: %s", ErrUnsafeArchive(), entry.name,
                    zip_error_strerror(zip_get_error(za)));
    }
    // A size equal to the cap passes. When the archive declares no size, the byte count in
    // extractFile is what enforces the cap.
    if ((st.valid & ZIP_STAT_SIZE) && st.size > static_cast<zip_uint64_t>(kMaxExecutableBytes)) {
      return Errorf("%w: %s expands to %d bytes", ErrUnsafeArchive(), entry.name,
                    static_cast<uint64_t>(st.size));
    }
    // entry.name equals one of the two wanted names, so the result lies directly inside destDir.
    std::string dest = (std::filesystem::path(destDir) / entry.name).string();
    if (Error err = extractFile(za, entry, dest)) return err;
  }
  return {};
}

}  // namespace zelmar::ffmpegsetup::internal
