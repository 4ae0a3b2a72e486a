/*
 * Secures the spare bytes simdjson may read past a text, then checks the document. Of decides once
 * between borrowing and copying. CheckJson and Padded rely on the room it recorded, so neither
 * copies again.
 */
#include "manifest/json_input.h"

#include "manifest/decode.h"

namespace qm::manifest {

plat::Expected<JsonInput> JsonInput::Of(std::string_view data, size_t capacity) {
  JsonInput input;
  // Borrowed bytes must outlive the JsonInput.
  if (capacity >= data.size() + simdjson::SIMDJSON_PADDING) {
    input.text_ = data;
    input.capacity_ = capacity;
    return input;
  }
  input.copy_ = simdjson::padded_string(data);
  // padded_string reports a failed allocation by holding nothing.
  if (input.copy_.data() == nullptr && !data.empty()) return plat::Fail(plat::ErrOutOfMemory);
  // Views the copy's heap block, whose address survives a move of the JsonInput.
  input.text_ = std::string_view(input.copy_.data(), data.size());
  input.capacity_ = data.size() + simdjson::SIMDJSON_PADDING;
  return input;
}

simdjson::padded_string_view JsonInput::Padded(std::string_view part) const {
  const size_t before = static_cast<size_t>(part.data() - text_.data());
  // Room counts from the part's own start: capacity 164 and offset 100 leave 64.
  return simdjson::padded_string_view(part.data(), part.size(), capacity_ - before);
}

plat::Error JsonError(simdjson::error_code err) {
  if (err == simdjson::MEMALLOC) return plat::ErrOutOfMemory;
  return plat::NewError(simdjson::error_message(err));
}

plat::Status CheckJson(const JsonInput& input,
                       const std::function<void(simdjson::dom::element root)>& inspect) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  const std::string_view text = input.text();
  if (auto err = parser.parse(text.data(), text.size(), false).get(root)) {
    return plat::Fail(JsonError(err));
  }
  // The tree dies with the local parser, so inspect must copy what it keeps.
  if (inspect) inspect(root);
  return {};
}

}  // namespace qm::manifest
