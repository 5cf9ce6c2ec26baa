/*
 * Gives each import stage a fixed lowercase word, as a view of a string literal that stays valid
 * for the whole run.
 */
#include "core/importer/progress.h"

namespace importer {

std::string_view StageName(ImportStage stage) {
  switch (stage) {
    case ImportStage::Receiving:
      return "receiving";
    case ImportStage::Downloading:
      return "downloading";
    case ImportStage::Storing:
      return "storing";
    case ImportStage::Committing:
      return "committing";
    case ImportStage::Done:
      return "done";
    case ImportStage::Failed:
      return "failed";
  }
  // Reached just by a value outside the enumerators.
  return "failed";
}

}  // namespace importer
