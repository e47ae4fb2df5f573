/*
 * Finds and checks the hyper bootloader for a run. LoadHyperBootloader resets the report and takes
 * the file named by the environment variable when that is set and not empty, else the built-in
 * image, else it fails with NotProvided. Whichever source is used then goes through
 * hyperImageProblem, which checks size, start code and byte sum in that order. The report keeps
 * the first failing problem with its numbers, and explainHyperProblem turns that same report into
 * the matching explanation line.
 */
#include "image/hyper_image.h"

#include <algorithm>
#include <cstdlib>

#include "image/pad_format.h"
#include "messages/notes.h"
#include "platform/files/image_file.h"
#include "platform/last_error.h"

namespace padload {

namespace {

// Records the problem and returns false, so a caller can fail in one statement.
bool fail(HyperImageReport& report, HyperProblem problem) {
  report.problem = problem;
  return false;
}

// Reads the named file whole, if it is a regular file of the image's size.
bool readHyperFile(const std::string& path, std::vector<uint8_t>& image, HyperImageReport& report) {
  ImageFile file(path);
  if (!file.isOpen()) {
    report.code = lastError();
    return fail(report, HyperProblem::SystemError);
  }
  uint64_t size = 0;
  // A failed size query is reported as NotRegularFile, and no system error code is recorded for
  // it.
  if (!file.size(size)) return fail(report, HyperProblem::NotRegularFile);
  report.size = size;
  if (size != kHyperImageSize) return fail(report, HyperProblem::WrongSize);
  // One byte more tells a file that grew since its size was taken.
  image.resize(kHyperImageSize + 1);
  // A file of exactly 35,632 bytes returns 35,632. A file that grew to 35,633 or more returns
  // 35,633, and a shrunk file returns fewer bytes; either way hyperImageProblem later refuses it
  // as WrongSize.
  const long long got = file.read(image.data(), image.size());
  if (got < 0) {
    report.code = lastError();
    return fail(report, HyperProblem::SystemError);
  }
  image.resize(static_cast<size_t>(got));
  report.size = image.size();
  return true;
}

}  // namespace

HyperProblem hyperImageProblem(std::span<const uint8_t> image, HyperImageReport& report) {
  report.size = image.size();
  // The sum is taken before any check, so a WrongSize or WrongStart report still carries it.
  report.sum = byteSum(image);
  if (image.size() != kHyperImageSize) return report.problem = HyperProblem::WrongSize;
  // The size is already known to equal kHyperImageSize here, so the 16 start-code bytes lie inside
  // the image.
  if (!std::equal(std::begin(kHyperImageStart), std::end(kHyperImageStart), image.begin()))
    return report.problem = HyperProblem::WrongStart;
  if (report.sum != kHyperImageSum) return report.problem = HyperProblem::WrongSum;
  return report.problem = HyperProblem::None;
}

bool LoadHyperBootloader(std::vector<uint8_t>& image, HyperImageReport& report) {
  // Starting from a fresh report keeps a previous call's problem, code or source from surviving
  // into this one.
  report = HyperImageReport{};
  report.wantedSize = kHyperImageSize;
  report.wantedSum = kHyperImageSum;
  image.clear();
  const char* named = std::getenv(kHyperImageVariable);
  // An empty value counts as unset and falls through to the built-in image.
  if (named != nullptr && *named != '\0') {
    report.source = std::string(kHyperImageVariable) + "=" + named;
    if (!readHyperFile(named, image, report)) return false;
  } else if (!builtInHyperImage().empty()) {
    report.source = builtInHyperImageFile();
    image.assign(builtInHyperImage().begin(), builtInHyperImage().end());
  } else {
    return fail(report, HyperProblem::NotProvided);
  }
  if (hyperImageProblem(image, report) == HyperProblem::None) return true;
  // A refused image is cleared, so the caller never holds bytes that failed the checks.
  image.clear();
  return false;
}

void explainHyperProblem(const std::string& version, const HyperImageReport& r) {
  switch (r.problem) {
    case HyperProblem::None:
      return;
    case HyperProblem::NotProvided:
      // NotProvided has no source to name, so the box's version and the wanted size are explained
      // instead.
      explainHyperNotProvided(version, r.wantedSize);
      return;
    case HyperProblem::SystemError:
      explainImageUnreadable(r.source, r.code);
      return;
    case HyperProblem::NotRegularFile:
      explainImageNotRegularFile(r.source);
      return;
    case HyperProblem::WrongSize:
      explainHyperWrongSize(r.source, r.size, r.wantedSize);
      return;
    case HyperProblem::WrongStart:
      explainHyperWrongStart(r.source);
      return;
    case HyperProblem::WrongSum:
      explainHyperWrongSum(r.source, r.sum, r.wantedSum);
      return;
  }
}

}  // namespace padload
