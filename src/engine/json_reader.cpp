#include "engine/json_reader.h"

#include <string>

namespace dlaunch::engine {

namespace {

using nlohmann::json;

// nlohmann's own tree builder (the one json::parse and json::from_cbor use), with a count of the
// open arrays and objects. The readers call it by its type, so these hide the builder's own.
class BoundedBuilder : public nlohmann::detail::json_sax_dom_parser<json> {
  public:
    explicit BoundedBuilder(json& root) : json_sax_dom_parser(root, true) {}

    bool start_object(std::size_t n) { return enter() && json_sax_dom_parser::start_object(n); }
    bool start_array(std::size_t n) { return enter() && json_sax_dom_parser::start_array(n); }
    bool end_object() {
        --depth_;
        return json_sax_dom_parser::end_object();
    }
    bool end_array() {
        --depth_;
        return json_sax_dom_parser::end_array();
    }

  private:
    bool enter() {
        if (++depth_ > json_max_depth)
            throw json::parse_error::create(
                101, 0, "nesting deeper than " + std::to_string(json_max_depth) + " levels",
                nullptr);
        return true;
    }
    int depth_ = 0;
};

template <class Input>
json read(Input&& in, nlohmann::json::input_format_t format) {
    json root;
    BoundedBuilder builder(root);
    // The builder throws every failure it is told of; a reader that stops without telling is
    // refused all the same.
    if (!json::sax_parse(std::forward<Input>(in), &builder, format))
        throw json::parse_error::create(101, 0, "the reader stopped early", nullptr);
    return root;
}

}  // namespace

nlohmann::json read_json(std::string_view text) {
    return read(text, json::input_format_t::json);
}

nlohmann::json read_cbor(std::span<const uint8_t> bytes) {
    return read(bytes, json::input_format_t::cbor);
}

}  // namespace dlaunch::engine
