#include "app/task/errors.h"

#include <string>

namespace task {

// Never destroyed: a worker may still compare against them while the process exits.
const Error& errorNotCompressed = *new Error(Error::New("not compressed"));
const Error& errorNoBackup = *new Error(Error::New("no backup"));
const Error& errorFormatNotSupported = *new Error(Error::New("FORMAT_NOT_SUPPORTED"));
const Error& errorAlreadyCompressed = *new Error(Error::New("ALREADY_COMPRESSED"));
const Error& errorRenameFilename = *new Error(Error::New("RENAME_FILENAME_FAILED"));
const Error& errorNoQualityFound = *new Error(Error::New("NO_QUALITY_FOUND"));
const Error& errorTargetSizeRequired = *new Error(Error::New("TARGET_SIZE_REQUIRED"));
const Error& errorTargetSizePredictSearchNotFound =
    *new Error(Error::New("TARGET_SIZE_PREDICT_SEARCH_NOT_FOUND"));
const Error& errorTargetSizeBinarySearchNotFound =
    *new Error(Error::New("TARGET_SIZE_BINARY_SEARCH_NOT_FOUND"));
const Error& ErrorCompressLarger = *new Error(Error::New("COMPRESS_LARGER"));
const Error& ErrorCompressFileFailed = *new Error(Error::New("COMPRESS_FILE_FAILED"));

Error errorWithSize(const Error& err, int64_t size) {
  return Error::New(err.Text() + "," + std::to_string(size));
}

}  // namespace task
