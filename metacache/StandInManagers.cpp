/*
 * Hands out one process-wide manager that parses paths with the Azure or the generic parser, as a
 * flag set at construction decides, and answers each request for a client with null.
 */
#include "metacache/StandInManagers.h"

#include <string>

namespace {

class ParseOnlyManager final : public CloudClientManager {
 public:
  ParseOnlyManager(std::string_view scheme, bool azure) : scheme_(scheme), azure_(azure) {}
  std::string_view SchemeName() const override { return scheme_; }
  CLOUDURI ParseUri(std::string_view text) override {
    return azure_ ? ParseAzureUri(text) : ParseGenericUri(text, scheme_);
  }
  bool IsAlternateUri(std::string_view text) const override {
    return text.substr(0, 3) == "alt" && text.substr(3, scheme_.size()) == scheme_;
  }
  std::shared_ptr<CloudClient> MakeClient(const CLOUDURI&, bool) override { return nullptr; }

 private:
  std::string_view scheme_;
  bool azure_;
};

}  // namespace

CloudClientManager& AzStandInClientManager() {
  static ParseOnlyManager* manager = new ParseOnlyManager("az", true);  // lives until exit
  return *manager;
}
