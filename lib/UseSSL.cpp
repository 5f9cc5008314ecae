/*
 * Reads a JSON settings file, comments allowed, and reports whether ssl_info.use_ssl is switched
 * on; an unopenable file, a parse error or a missing member is logged and reads as off.
 */
#include "UseSSL.h"

#include "Logger.h"

#include <json/json.h>

#include <fstream>

#define LOG_COMPONENT "utility_debug"
#define LOG_UNIT "utility"

bool GetUseSSL(const std::string& path) {
    std::ifstream in(path);
    if (!in.is_open()) {
        LOG_ERROR("GetUseSSL failed from %s: not open\n", path.c_str());
        return false;
    }
    Json::CharReaderBuilder builder;
    builder["allowComments"] = true;
    Json::Value root;
    std::string errors;
    if (!Json::parseFromStream(builder, in, &root, &errors)) {
        LOG_ERROR("GetUseSSL failed from %s: parse error\n", path.c_str());
        return false;
    }
    // The type check comes first, so a root that is an array or a scalar is reported as lacking
    // ssl_info.
    if (!root.isObject() || !root.isMember("ssl_info")) {
        LOG_ERROR("GetUseSSL failed from %s: ssl_info not found\n", path.c_str());
        return false;
    }
    const Json::Value& info = root["ssl_info"];
    if (!info.isObject() || !info.isMember("use_ssl")) {
        LOG_ERROR("GetUseSSL failed from %s: use_ssl not found\n", path.c_str());
        return false;
    }
    const Json::Value& use = info["use_ssl"];
    // A JSON true and the string "true" both count.
    return (use.isBool() && use.asBool()) || (use.isString() && use.asString() == "true");
}
