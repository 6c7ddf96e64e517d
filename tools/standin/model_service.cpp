// The scripted model: the relay functions answer from a list of turns that a test (or a person
// trying Zembra) gives with --model-script or POSTs to /_standin/model-script. Each request takes
// the first pending turn that names its relay and whose conditions hold, and gets that turn's
// reply in the relay's own shape. See README.md for the format.
#include <algorithm>
#include <cctype>

#include "standin.hpp"

namespace standin {

namespace {

// The relay names a script may use. validate_turn refuses a turn with another name, so a typing
// error shows when the script is loaded and not as a request that finds no turn.
const char* const kRelays[] = {"openai_relay", "generic_relay", "gemini_relay"};

// A string comes back without quotes, null as empty text, and other values as compact JSON, so the
// number 5 gives 5 and a list gives its bracketed text.
std::string text_of(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return {};
  return value.dump();
}

// A field of a Gemini record under its snake_case or its camelCase name (clients write either);
// null when absent.
const Json& field(const Json& record, const char* snake, const char* camel) {
  // The result is a reference, so absence needs an object that outlives the call. For the same
  // reason a found value is valid only while the record passed in is alive.
  static const Json none;
  if (!record.is_object()) return none;
  // An explicit null counts as absent, so a null under the snake_case name still lets the
  // camelCase one be found. When both hold a value, snake_case wins.
  if (auto it = record.find(snake); it != record.end() && !it->is_null()) return *it;
  if (auto it = record.find(camel); it != record.end() && !it->is_null()) return *it;
  return none;
}

// The text of one Gemini part: its text, a function result's output or error, a call as JSON.
std::string gemini_part_text(const Json& part) {
  if (!part.is_object()) return text_of(part);
  if (part.contains("text")) return text_of(part["text"]);
  const Json& response = field(part, "function_response", "functionResponse");
  if (response.is_object()) {
    // value() returns a new object, and binding it to a const reference keeps it alive to the end
    // of this block.
    const Json& result = response.value("response", Json::object());
    if (result.is_object() && result.contains("output")) return text_of(result["output"]);
    if (result.is_object() && result.contains("error")) return text_of(result["error"]);
    return result.dump();
  }
  return part.dump();
}

// The text of the request's last input item: a message's content, a tool result's output, the
// text parts of a Gemini turn; any other item as its JSON text.
std::string last_message_text(const std::string& relay, const Json& payload) {
  // Stays null when the payload has no input under the relay's key, which gives empty text below.
  const Json* items = nullptr;
  if (relay == "gemini_relay") {
    if (payload.contains("contents")) items = &payload["contents"];
  } else if (payload.contains("call_params")) {
    const Json& params = payload["call_params"];
    // The two other relays nest their input in "call_params": "input" for openai_relay, "messages"
    // for generic_relay.
    const char* key = relay == "openai_relay" ? "input" : "messages";
    if (params.contains(key)) items = &params[key];
  }
  if (items == nullptr) return {};
  if (items->is_string()) return items->get<std::string>();
  if (!items->is_array() || items->empty()) return {};
  const Json& last = items->back();
  if (!last.is_object()) return text_of(last);
  // Content given as a list comes back as its JSON text, so a search in it sees escaped
  // characters, such as a backslash before each inner quote.
  if (last.contains("content")) return text_of(last["content"]);
  if (last.contains("output")) return text_of(last["output"]);
  if (last.contains("parts") && last["parts"].is_array()) {
    std::string out;
    // Parts are joined without a separator: "ab" and "cd" give "abcd", so a searched text may span
    // two parts.
    for (const auto& part : last["parts"]) out += gemini_part_text(part);
    return out;
  }
  return last.dump();
}

// The function declarations of a Gemini request, from every tool of its config.
std::vector<Json> gemini_declarations(const Json& payload) {
  std::vector<Json> out;
  // A named copy, because field() hands out references into it that are used until the function
  // returns. The declarations are copied into the result for the same reason.
  const Json config = payload.value("config", Json::object());
  const Json& tools = field(config, "tools", "tools");
  if (!tools.is_array()) return out;
  for (const auto& tool : tools) {
    const Json& decls = field(tool, "function_declarations", "functionDeclarations");
    if (decls.is_array())
      for (const auto& d : decls) out.push_back(d);
  }
  return out;
}

// The first character must be a letter or underscore, so "a.b-1" passes and "1a" does not; a name
// of 64 characters passes, one of 65 fails. The casts matter because isalpha and isalnum are
// undefined for negative char values.
bool valid_function_name(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  const char first = name[0];
  if (!(std::isalpha(static_cast<unsigned char>(first)) || first == '_')) return false;
  for (char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == ':' || c == '-')) return false;
  return true;
}

// Counts the parts that hold an object under either spelling of the field. A part where the field
// is null or another type does not count.
std::size_t count_parts(const Json& parts, const char* snake, const char* camel) {
  std::size_t n = 0;
  for (const auto& part : parts)
    if (field(part, snake, camel).is_object()) ++n;
  return n;
}

// What the provider would refuse in a Gemini request, as its error text; empty when it is sound.
std::string gemini_request_problem(const Json& payload) {
  if (!payload.contains("contents")) return "contents is required";
  const Json& contents = payload["contents"];
  if (contents.is_string()) return contents.get<std::string>().empty() ? "contents must not be empty" : "";
  if (!contents.is_array() || contents.empty()) return "contents must be a non-empty list";
  // Number of function calls in the turn just before the current one, carried from one pass of the
  // loop to the next.
  std::size_t open_calls = 0;
  for (std::size_t i = 0; i < contents.size(); ++i) {
    const Json& turn = contents[i];
    const std::string at = "contents[" + std::to_string(i) + "]";
    if (!turn.is_object()) return at + " must be a Content";
    // A missing role becomes null, which equals neither allowed name and is refused with the same
    // message.
    const Json role = turn.value("role", Json());
    if (role != "user" && role != "model") return at + ".role must be \"user\" or \"model\"";
    const Json& parts = field(turn, "parts", "parts");
    if (!parts.is_array() || parts.empty()) return at + ".parts must not be empty";
    const std::size_t responses = count_parts(parts, "function_response", "functionResponse");
    // If contents[1] is a model turn with two calls, contents[2] must hold exactly two function
    // responses; with one, the text reads "contents[2] must answer each of the 2 function calls of
    // the turn before it".
    if (open_calls > 0 && responses != open_calls)
      return at + " must answer each of the " + std::to_string(open_calls) + " function calls of the turn before it";
    // Must come after the comparison above, which still needs the previous turn's count. A user
    // turn sets it back to 0.
    open_calls = role == "model" ? count_parts(parts, "function_call", "functionCall") : 0;
    for (const auto& part : parts) {
      const Json& call = field(part, "function_call", "functionCall");
      // A call without "args" passes, but once the key is there its value must be an object, so
      // null is refused too.
      if (call.is_object() && call.contains("args") && !call["args"].is_object())
        return at + " has a function call whose args is not an object";
    }
  }
  for (const auto& d : gemini_declarations(payload)) {
    // A declaration that is not an object, or has no name, yields null here and is reported as an
    // invalid name.
    const Json name = d.is_object() ? d.value("name", Json()) : Json();
    if (!name.is_string() || !valid_function_name(name.get<std::string>()))
      return "function declaration name " + name.dump() + " is invalid (at most 64 letters, digits, _ . : -)";
  }
  return {};
}

// Names of the tools the request offers.
std::vector<std::string> offered_tools(const std::string& relay, const Json& payload) {
  std::vector<std::string> names;
  // Names that are not strings are skipped, so the result can be compared directly with the names
  // a script asks for.
  auto add = [&](const Json& v) {
    if (v.is_string()) names.push_back(v.get<std::string>());
  };
  if (relay == "gemini_relay") {
    for (const auto& d : gemini_declarations(payload))
      if (d.is_object() && d.contains("name")) add(d["name"]);
    return names;
  }
  const Json params = payload.value("call_params", Json::object());
  for (const auto& tool : params.value("tools", Json::array())) {
    if (!tool.is_object()) continue;
    // Tools come in two layouts: the name inside a "function" object, or directly on the tool. The
    // nested name is used when both are present.
    if (tool.contains("function") && tool["function"].is_object() && tool["function"].contains("name"))
      add(tool["function"]["name"]);
    else if (tool.contains("name"))
      add(tool["name"]);
  }
  return names;
}

// Empty when the request names no model or names it with something other than a string; a turn
// that asks for a named model then does not match.
std::string model_name_of(const std::string& relay, const Json& payload) {
  if (payload.contains("llm_model_name") && payload["llm_model_name"].is_string())
    return payload["llm_model_name"].get<std::string>();
  return {};
}

// Why `turn` does not answer this request; empty when it does.
std::string mismatch(const Json& turn, const std::string& relay, const Json& payload) {
  // Conditions are tried in turn and the name of the first that fails is returned. The parts of
  // "expect" that are absent put no demand on the request, so a turn with only "relay" matches any
  // request to that relay.
  if (turn.value("relay", std::string()) != relay) return "relay";
  if (turn.contains("model") && turn["model"].get<std::string>() != model_name_of(relay, payload)) return "model";
  const Json expect = turn.value("expect", Json::object());
  if (expect.contains("last_message_contains")) {
    const std::string needle = expect["last_message_contains"].get<std::string>();
    if (last_message_text(relay, payload).find(needle) == std::string::npos) return "last_message_contains";
  }
  if (expect.contains("tool_offered")) {
    auto names = offered_tools(relay, payload);
    // One name or a list of names is accepted. With a list, every name must be offered by the
    // request, not just one of them.
    Json wanted = expect["tool_offered"];
    if (wanted.is_string()) wanted = Json::array({wanted});
    for (const auto& w : wanted)
      if (std::find(names.begin(), names.end(), w.get<std::string>()) == names.end()) return "tool_offered";
  }
  if (expect.contains("body_contains")) {
    // The search runs over the payload's compact JSON, so the wanted text must be written without
    // spaces after colons and commas, as in "a":1, and with strings escaped.
    if (payload.dump().find(expect["body_contains"].get<std::string>()) == std::string::npos) return "body_contains";
  }
  return {};
}

// "{n}" in the texts of a value replaced by the turn's use count (1 for the first use).
Json substitute_use(const Json& value, long long use) {
  if (value.is_string()) {
    std::string text = value.get<std::string>();
    const std::string n = std::to_string(use);
    // The search goes on behind the inserted number. With use 12, "a{n}b{n}" first becomes
    // "a12b{n}" and then "a12b12"; the 3 below is the length of "{n}".
    for (std::size_t at = text.find("{n}"); at != std::string::npos; at = text.find("{n}", at + n.size()))
      text.replace(at, 3, n);
    return text;
  }
  if (value.is_object()) {
    Json out = Json::object();
    // Only values are rewritten; a "{n}" in a key stays as it is.
    for (const auto& [k, v] : value.items()) out[k] = substitute_use(v, use);
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& v : value) out.push_back(substitute_use(v, use));
    return out;
  }
  return value;
}

// One tool call in a form independent of the relay. calls_of builds these from a turn, and the
// three reply functions render them in their own layouts.
struct Call_ {
  std::string id;
  std::string name;
  Json arguments;  // object or raw text
};

// Collects the turn's tool calls in script order, with "final_reply" last as a call of that name.
std::vector<Call_> calls_of(const Json& turn, long long use) {
  std::vector<Call_> calls;
  int index = 0;
  for (const auto& c : turn.value("tool_calls", Json::array())) {
    ++index;
    Call_ call;
    call.name = c.value("name", std::string());
    // The use count is part of a generated id so that a turn that answers repeatedly gives new
    // ids: the second call on the third use is "call_3_2". An id written in the script is kept on
    // every use.
    call.id = c.contains("id") ? c["id"].get<std::string>() : "call_" + std::to_string(use) + "_" + std::to_string(index);
    call.arguments = substitute_use(c.value("arguments", Json::object()), use);
    calls.push_back(std::move(call));
  }
  if (turn.contains("final_reply")) {
    // The numbering continues after the tool calls, so behind two of them on the first use this
    // one is "call_1_3".
    ++index;
    calls.push_back({"call_" + std::to_string(use) + "_" + std::to_string(index), "final_reply", turn["final_reply"]});
  }
  return calls;
}

// Text passes through unchanged, which lets a script send arguments that are not valid JSON; an
// object is serialised.
std::string arguments_text(const Json& arguments) {
  return arguments.is_string() ? arguments.get<std::string>() : arguments.dump();
}

// Stands in when a turn has no "usage" key. A turn with "usage": null does not get these numbers.
Json default_usage() {
  Json u = Json::object();
  u["input_tokens"] = 100;
  u["output_tokens"] = 20;
  u["cost"] = 0.001;
  return u;
}

// Chat completion layout with a single choice. Text and calls can appear together; content is null
// when the turn has no text.
Json generic_reply(const Json& turn, const std::vector<Call_>& calls) {
  Json message = Json::object();
  message["role"] = "assistant";
  message["content"] = turn.contains("text") ? turn["text"] : Json(nullptr);
  if (calls.empty()) {
    // No calls is sent as null, not as an empty list.
    message["tool_calls"] = nullptr;
  } else {
    Json list = Json::array();
    for (const auto& c : calls) {
      Json fn = Json::object();
      fn["name"] = c.name;
      fn["arguments"] = arguments_text(c.arguments);
      Json item = Json::object();
      item["id"] = c.id;
      item["type"] = "function";
      item["function"] = std::move(fn);
      list.push_back(std::move(item));
    }
    message["tool_calls"] = std::move(list);
  }
  message["refusal"] = nullptr;
  Json choice = Json::object();
  choice["index"] = 0;
  choice["message"] = std::move(message);
  // The calls alone decide this: a turn with both text and calls finishes with "tool_calls".
  choice["finish_reason"] = calls.empty() ? "stop" : "tool_calls";
  Json payload = Json::object();
  payload["object"] = "chat.completion";
  payload["choices"] = Json::array({std::move(choice)});
  return payload;
}

// Output is a flat list of items, the function calls first and the text message after them.
Json openai_reply(const Json& turn, const std::vector<Call_>& calls, long long use) {
  Json output = Json::array();
  int index = 0;
  for (const auto& c : calls) {
    Json item = Json::object();
    item["type"] = "function_call";
    // Numbers the output item, as in "fc_2_1" for the first call of the second use; the call's own
    // id goes into "call_id".
    item["id"] = "fc_" + std::to_string(use) + "_" + std::to_string(++index);
    item["call_id"] = c.id;
    item["name"] = c.name;
    item["arguments"] = arguments_text(c.arguments);
    item["status"] = "completed";
    output.push_back(std::move(item));
  }
  // A null text gives no message item at all, so a turn with only calls has an output of only
  // calls.
  if (turn.contains("text") && !turn["text"].is_null()) {
    Json part = Json::object();
    part["type"] = "output_text";
    part["text"] = turn["text"];
    part["annotations"] = Json::array();
    Json item = Json::object();
    item["type"] = "message";
    item["id"] = "msg_" + std::to_string(use);
    item["role"] = "assistant";
    item["status"] = "completed";
    item["content"] = Json::array({std::move(part)});
    output.push_back(std::move(item));
  }
  Json payload = Json::object();
  payload["object"] = "response";
  payload["status"] = "completed";
  payload["output"] = std::move(output);
  return payload;
}

// A reply in the API's camelCase field names, as a backend may send it.
Json camel_keys(const Json& value, const std::string& parent) {
  // List elements get the list's own parent name, so a list between a key and its objects does not
  // hide that key from the check for function arguments.
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& v : value) out.push_back(camel_keys(v, parent));
    return out;
  }
  if (!value.is_object()) return value;
  Json out = Json::object();
  for (const auto& [key, v] : value.items()) {
    // An underscore is dropped and raises the next character: "finish_reason" becomes
    // "finishReason". A key without underscores stays as it is.
    std::string camel;
    bool up = false;
    for (char c : key) {
      if (c == '_') {
        up = true;
        continue;
      }
      camel += up ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
      up = false;
    }
    // Function arguments are the model's data, not field names.
    out[camel] = (parent == "functionCall" && camel == "args") ? v : camel_keys(v, camel);
  }
  return out;
}

// Puts the thought first, then the text, then the calls, into the one candidate's parts.
Json gemini_reply(const Json& turn, const std::vector<Call_>& calls, const Json& usage) {
  Json parts = Json::array();
  if (turn.contains("thought") && turn["thought"].is_string())
    parts.push_back(Json{{"text", turn["thought"]}, {"thought", true}, {"thought_signature", "c2lnbmF0dXJl"}});
  if (turn.contains("text") && !turn["text"].is_null()) parts.push_back(Json{{"text", turn["text"]}});
  for (const auto& c : calls) {
    Json args = c.arguments;
    if (args.is_string()) {
      // Arguments here are a JSON value and not text, so a string is parsed. If that fails, the
      // assignment does not happen and the raw string is sent.
      try {
        args = Json::parse(args.get<std::string>());
      } catch (const std::exception&) {
      }
    }
    Json fc = Json::object();
    fc["name"] = c.name;
    fc["args"] = std::move(args);
    parts.push_back(Json{{"function_call", std::move(fc)}});
  }
  // Scripted parts replace everything gathered above, including thought, text and calls.
  if (turn.contains("gemini_parts")) parts = turn["gemini_parts"];
  Json content = Json::object();
  content["role"] = "model";
  content["parts"] = std::move(parts);
  Json candidate = Json::object();
  candidate["content"] = std::move(content);
  candidate["finish_reason"] = "STOP";
  // What grounded a searching model's answer (the web sources it cites), as the script gives it.
  if (turn.contains("grounding")) candidate["grounding_metadata"] = turn["grounding"];
  Json metadata = Json::object();
  // Counts fall back to 0 when usage is null or lacks the field. With the default usage the total
  // below is 100 + 20 = 120.
  const Json in = usage.is_object() ? usage.value("input_tokens", Json(0)) : Json(0);
  const Json out = usage.is_object() ? usage.value("output_tokens", Json(0)) : Json(0);
  metadata["prompt_token_count"] = in;
  metadata["candidates_token_count"] = out;
  metadata["total_token_count"] = in.get<long long>() + out.get<long long>();
  Json payload = Json::object();
  payload["candidates"] = Json::array({std::move(candidate)});
  payload["usage_metadata"] = std::move(metadata);
  payload["sdk_http_response"] = Json{{"headers", Json::object()}};
  // Renaming comes last so that it covers the whole payload, scripted parts and grounding
  // included. The billing field is added by the caller afterwards and keeps its name.
  return turn.value("camel_case", false) ? camel_keys(payload, "") : payload;
}

// Three forms: a broken body (status 200 unless given), plain text when "body" is a string, and
// otherwise JSON. The last two default to status 500.
HttpReply fault_reply(const Json& fault) {
  HttpReply reply;
  if (fault.value("broken_body", false)) {
    reply.status = fault.value("status", 200);
    reply.headers = {{"Content-Type", "application/json; charset=utf-8"}};
    // The default text stops inside a string, so the client gets a JSON content type with a body
    // that does not parse.
    reply.body = fault.contains("body") ? text_of(fault["body"]) : std::string("{\"success\": true, \"payload\": {\"cho");
    return reply;
  }
  Json body = Json::object();
  body["success"] = false;
  body["error"] = "scripted fault";
  if (fault.contains("body")) {
    if (fault["body"].is_string()) {
      reply.status = fault.value("status", 500);
      reply.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
      reply.body = fault["body"].get<std::string>();
      return reply;
    }
    body = fault["body"];
  }
  return json_reply(fault.value("status", 500), body);
}

// Throws on the first problem, counting turns from 1. Later code relies on these checks, for
// example when it reads "model" and the call names as strings without testing them.
void validate_turn(const Json& turn, std::size_t index) {
  auto fail = [&](const std::string& why) {
    throw std::runtime_error("model script turn " + std::to_string(index + 1) + ": " + why);
  };
  // Must come first, because the checks below look up keys. fail() always throws, so each check
  // can build on those before it.
  if (!turn.is_object()) fail("a turn must be an object");
  if (!turn.contains("relay") || !turn["relay"].is_string()) fail("a turn needs \"relay\"");
  const std::string relay = turn["relay"].get<std::string>();
  if (std::find(std::begin(kRelays), std::end(kRelays), relay) == std::end(kRelays)) fail("unknown relay " + relay);
  if (turn.contains("model") && !turn["model"].is_string()) fail("\"model\" must be a member name");
  if (turn.contains("expect") && !turn["expect"].is_object()) fail("\"expect\" must be an object");
  if (turn.contains("tool_calls")) {
    if (!turn["tool_calls"].is_array()) fail("\"tool_calls\" must be a list");
    for (const auto& c : turn["tool_calls"])
      if (!c.is_object() || !c.contains("name") || !c["name"].is_string()) fail("each tool call needs a \"name\"");
  }
  if (turn.contains("fault") && !turn["fault"].is_object()) fail("\"fault\" must be an object");
  if (turn.contains("fault") && turn["fault"].contains("held") && !turn["fault"]["held"].is_boolean())
    fail("\"held\" must be true or false");
  if (turn.contains("times") && !turn["times"].is_number_integer()) fail("\"times\" must be an integer");
  if (turn.contains("gemini_parts") && !turn["gemini_parts"].is_array()) fail("\"gemini_parts\" must be a list");
  if (turn.contains("grounding") && !turn["grounding"].is_object()) fail("\"grounding\" must be an object");
  // The key's presence is enough: "text": null is accepted and gives a reply without text.
  if (!turn.contains("text") && !turn.contains("tool_calls") && !turn.contains("final_reply") &&
      !turn.contains("fault") && !turn.contains("gemini_parts"))
    fail("a turn needs \"text\", \"tool_calls\", \"final_reply\", \"gemini_parts\" or \"fault\"");
}

// Copies the entries into a JSON list, oldest first, for the status reply.
Json entries_of(const RequestRecord& record) {
  Json list = Json::array();
  for (const auto& entry : record.entries()) list.push_back(entry);
  return list;
}

Json script_status(const State& state) {
  Json pending = Json::array();
  // The same test as in answer_model_relay, so both agree on what is used up: with "times" 2 a
  // turn is pending at 1 use and gone at 2, while a negative value never runs out.
  for (const auto& t : state.model_turns)
    if (t.value("times", 1) < 0 || t.value("uses", 0) < t.value("times", 1)) pending.push_back(t);
  Json j = Json::object();
  j["loaded"] = state.model_script_loaded;
  j["pending"] = std::move(pending);
  j["answered"] = entries_of(state.model_log);
  j["misses"] = entries_of(state.model_misses);
  // Entries let go to keep the two lists within the record's budget, since the script was loaded.
  j["answered_dropped"] = state.model_log.dropped();
  j["misses_dropped"] = state.model_misses.dropped();
  return j;
}

}  // namespace

// Takes a bare list or an object with "turns". All turns are checked before the state changes, so
// a refused script leaves the previous one and its logs in place.
void load_model_script(State& state, const Json& script) {
  Json turns = script.is_object() ? script.value("turns", Json()) : script;
  if (!turns.is_array()) throw std::runtime_error("a model script is a list of turns or {\"turns\": [...]}");
  for (std::size_t i = 0; i < turns.size(); ++i) validate_turn(turns[i], i);
  // Overwrites any "uses" the script itself holds, so counting starts at zero.
  for (auto& t : turns) t["uses"] = 0;
  state.model_turns = std::move(turns);
  state.model_log.clear();
  state.model_misses.clear();
  state.model_script_loaded = true;
  // Held replies of the new script wait again, even if an earlier script's were released.
  state.model_released->store(false);
}

// Picks the turn, counts its use, logs it and builds the reply. Requests that no turn answers go
// to the miss list, except when no script is loaded.
HttpReply answer_model_relay(State& state, Call& call, const std::string& relay, const Json& payload) {
  const Json request_id = call.entry.value("id", Json(nullptr));
  if (!state.model_script_loaded) {
    Json reply = Json::object();
    reply["success"] = false;
    reply["payload"] = "No model script loaded; start with --model-script or POST /_standin/model-script";
    return json_reply(501, reply);
  }
  if (relay == "gemini_relay") {
    // Refused as the provider refuses it, before any turn is used.
    if (std::string problem = gemini_request_problem(payload); !problem.empty()) {
      // Logged as a miss with the reason, so a test can tell a malformed request from one that no
      // turn matched.
      Json miss = Json::object();
      miss["relay"] = relay;
      miss["request_id"] = request_id;
      miss["model"] = model_name_of(relay, payload);
      miss["invalid_request"] = problem;
      state.model_misses.add(std::move(miss));
      Json reply = Json::object();
      reply["success"] = false;
      reply["error"] = "400 INVALID_ARGUMENT: " + problem;
      return json_reply(400, reply);
    }
  }
  for (std::size_t i = 0; i < state.model_turns.size(); ++i) {
    // A reference, since the use count below must be stored in the state.
    Json& turn = state.model_turns[i];
    const long long times = turn.value("times", 1);
    const long long uses = turn.value("uses", 0);
    if (times >= 0 && uses >= times) continue;
    // The first match wins, so a broad turn placed before a narrow one takes its requests. Two
    // equal turns with the default "times" answer the first and the second such request.
    if (!mismatch(turn, relay, payload).empty()) continue;
    const long long use = uses + 1;
    // Counted before the reply is built, so a turn that replies with a fault is used up as well.
    turn["uses"] = use;
    Json log = Json::object();
    // Counted from 1, as in the messages of validate_turn.
    log["turn"] = i + 1;
    log["relay"] = relay;
    log["request_id"] = request_id;
    state.model_log.add(std::move(log));
    call.entry["model_turn"] = i + 1;

    const Json fault = turn.value("fault", Json::object());
    const auto delay = std::chrono::milliseconds(fault.value("delay_ms", 0));
    std::function<bool()> held;
    // The flag is read on each call of the function, so a release that comes after this reply was
    // built still takes effect.
    if (fault.value("held", false)) held = [released = state.model_released] { return !released->load(); };
    // A fault with only "delay_ms" or "held" skips this branch: the normal reply is built and
    // carries the delay or the hold.
    if (fault.contains("status") || fault.contains("broken_body") || fault.contains("body")) {
      HttpReply reply = fault_reply(fault);
      reply.delay = delay;
      reply.held = held;
      return reply;
    }
    const Json usage = turn.contains("usage") ? turn["usage"] : default_usage();
    const auto calls = calls_of(turn, use);
    Json reply_payload = relay == "generic_relay"  ? generic_reply(turn, calls)
                         : relay == "openai_relay" ? openai_reply(turn, calls, use)
                                                   : gemini_reply(turn, calls, usage);
    // A turn with "usage": null sends no billing field.
    if (!usage.is_null()) reply_payload["zembra_billing"] = usage;
    Json body = Json::object();
    body["success"] = true;
    body["payload"] = std::move(reply_payload);
    HttpReply reply = json_reply(200, body);
    reply.delay = delay;
    reply.held = held;
    return reply;
  }
  Json miss = Json::object();
  miss["relay"] = relay;
  miss["request_id"] = request_id;
  miss["model"] = model_name_of(relay, payload);
  // Cut to 200 bytes, which keeps the miss entry short when the message is long.
  miss["last_message"] = last_message_text(relay, payload).substr(0, 200);
  state.model_misses.add(std::move(miss));
  Json reply = Json::object();
  reply["success"] = false;
  reply["error"] = "No scripted model turn matches this " + relay + " request";
  return json_reply(500, reply);
}

// The handlers use the state passed with each call, so the State parameter here stays unnamed.
void register_model_control(Router& router, State&) {
  router.add("GET", "/_standin/model-script", [](State& state, Call&) { return json_reply(200, script_status(state)); });
  router.add("POST", "/_standin/model-script", [](State& state, Call& call) {
    // The same text --model-script reads: comments allowed, as the example scripts hold them.
    Json body;
    // Parsing has its own try block so that syntax errors carry the "invalid JSON" prefix, while
    // errors in the turns name the turn.
    try {
      body = Json::parse(call.request.body, nullptr, true, true);
    } catch (const std::exception& e) {
      Json j = Json::object();
      j["error"] = std::string("invalid JSON: ") + e.what();
      return json_reply(400, j);
    }
    try {
      load_model_script(state, body);
    } catch (const std::exception& e) {
      Json j = Json::object();
      j["error"] = e.what();
      return json_reply(400, j);
    }
    return json_reply(200, script_status(state));
  });
  // The flag stays set until the next script is loaded, so held turns used after this call do not
  // wait either.
  router.add("POST", "/_standin/model-release", [](State& state, Call&) {
    state.model_released->store(true);
    return json_reply(200, Json::object());
  });
  // Relay requests get status 501 again after this. The release flag is not touched here; loading
  // a script resets it.
  router.add("DELETE", "/_standin/model-script", [](State& state, Call&) {
    state.model_turns = Json::array();
    state.model_log.clear();
    state.model_misses.clear();
    state.model_script_loaded = false;
    return json_reply(200, Json::object());
  });
}

}  // namespace standin
