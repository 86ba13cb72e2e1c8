#include "app/task/target_size.h"

namespace task {

struct TargetSizeStrategy {};

const TargetSizeStrategy& jpgTargetSizeStrategy() {
  static const TargetSizeStrategy strategy;
  return strategy;
}
const TargetSizeStrategy& pngTargetSizeStrategy() {
  static const TargetSizeStrategy strategy;
  return strategy;
}
const TargetSizeStrategy& gifTargetSizeStrategy() {
  static const TargetSizeStrategy strategy;
  return strategy;
}

std::pair<std::vector<uint8_t>, Error> CompressTargetSize(const std::string&, const std::string&,
                                                          const std::string&,
                                                          int64_t targetFileSize, double,
                                                          const CompressOption&,
                                                          const TargetSizeStrategy&) {
  if (targetFileSize == 0) return {{}, errorTargetSizeRequired};
  return {{}, errorTargetSizePredictSearchNotFound};
}

}  // namespace task
