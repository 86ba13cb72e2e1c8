/*
 * Defines the task subsystem's error constants, each made once through Error::Constant, and builds
 * new errors that carry a size after a constant's text.
 */
#include "app/task/errors.h"

#include <string>

namespace task {

const Error& ErrorNotCompressed = Error::Constant("not compressed");
const Error& ErrorNoBackup = Error::Constant("no backup");
const Error& ErrorFormatNotSupported = Error::Constant("FORMAT_NOT_SUPPORTED");
const Error& ErrorAlreadyCompressed = Error::Constant("ALREADY_COMPRESSED");
const Error& ErrorNoQualityFound = Error::Constant("NO_QUALITY_FOUND");
const Error& ErrorTargetSizeRequired = Error::Constant("TARGET_SIZE_REQUIRED");
// These two constants differ only in the search their texts name, so the front end can tell a
// failed prediction from a failed binary search.
const Error& ErrorTargetSizePredictSearchNotFound =
    Error::Constant("TARGET_SIZE_PREDICT_SEARCH_NOT_FOUND");
const Error& ErrorTargetSizeBinarySearchNotFound =
    Error::Constant("TARGET_SIZE_BINARY_SEARCH_NOT_FOUND");
const Error& ErrorCompressLarger = Error::Constant("COMPRESS_LARGER");
const Error& ErrorCompressFileFailed = Error::Constant("COMPRESS_FILE_FAILED");
const Error& ErrorOutputTaken = Error::Constant("OUTPUT_PATH_TAKEN");
const Error& ErrorCompressInternal = Error::Constant("COMPRESS_INTERNAL_ERROR");
const Error& ErrorFileChanged = Error::Constant("FILE_CHANGED");
const Error& ErrorOutputInCache = Error::Constant("OUTPUT_DIR_IN_CACHE");
const Error& ErrorRemoved = Error::Constant("REMOVED");

Error ErrorWithSize(const Error& err, int64_t size) {
  // The size is appended with std::to_string, so ErrorCompressLarger with 2048 gives
  // "COMPRESS_LARGER,2048", and a negative size keeps its minus sign.
  return Error::New(err.Text() + "," + std::to_string(size));
}

}  // namespace task
