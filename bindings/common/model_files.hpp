#pragma once
// Where the meta-label model lives, named alike by the classifier that writes it and by the
// factor that watches it.

#include <cstdint>
#include <string>

namespace velmora::bind::model_files {

// What the classifier's study and model names add to the factor's name.
inline constexpr const char* kStudySuffix = "_OptimalEntryClassifier";
// Relative to the working directory.
inline constexpr const char* kModelFolder = "../vodED/saved_models/";
// The largest model file that is read. A model holds its imputer's training rows: 126
// features of a million training trades take about a gigabyte, far past any history the
// factor trains on.
inline constexpr std::int64_t kMaxModelFileBytes = std::int64_t{1} << 30;

inline std::string model_file_of_study(const std::string& study_name) {
  return std::string(kModelFolder) + study_name + ".pkl";
}

inline std::string model_file_of_factor(const std::string& factor_name) {
  return model_file_of_study(factor_name + kStudySuffix);
}

}  // namespace velmora::bind::model_files
