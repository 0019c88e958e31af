// The pictures' SVG read back by tests: a small well-formedness check, and
// the elements with their attributes, text, <title> and the ids of the
// groups they sit in.
#pragma once

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace test_support {

// A small XML well-formedness check: tags nest and close, attributes are
// quoted, entities are known. Returns the element names in document order.
inline bool well_formed(const std::string& x, std::vector<std::string>* names, std::string* why) {
    // Names of the elements still open, innermost last; a closing tag must match the last one.
    std::vector<std::string> stack;
    std::size_t i = 0;
    while ((i = x.find('<', i)) != std::string::npos) {
        if (x.compare(i, 2, "<?") == 0) {
            i = x.find("?>", i);
            if (i == std::string::npos) {
                // The comma stores the reason and then yields false as the return value; the
                // failures below are written the same way.
                return *why = "open <?", false;
            }
            // i still points at "?>", which holds no '<', so the next search moves on to the
            // following tag.
            continue;
        }
        const std::size_t end = x.find('>', i);
        if (end == std::string::npos) {
            return *why = "open tag", false;
        }
        std::string tag = x.substr(i + 1, end - i - 1);
        // Moved past the '>' before the checks, so each way round the loop resumes after this tag.
        i = end + 1;
        if (tag.empty()) {
            return *why = "empty tag", false;
        }
        if (tag[0] == '/') {
            // The text after the slash is compared whole: "</g>" needs "g" innermost. A closing
            // tag with nothing open fails here too.
            if (stack.empty() || stack.back() != tag.substr(1)) {
                return *why = "mismatched </" + tag.substr(1) + ">", false;
            }
            stack.pop_back();
            continue;
        }
        const bool self = tag.back() == '/';
        if (self) {
            tag.pop_back();
        }
        // A tag without attributes has no separator; substr() then gets npos and takes all of it.
        const std::string name = tag.substr(0, tag.find_first_of(" \n\t"));
        std::size_t q = 0;
        int quotes = 0;
        while ((q = tag.find('"', q)) != std::string::npos) {
            ++quotes;
            ++q;
        }
        if (quotes % 2 != 0) {
            return *why = "unbalanced quotes in <" + name + ">", false;
        }
        // Names are appended, so those gathered before a later failure stay in the caller's
        // vector.
        names->push_back(name);
        if (!self) {
            stack.push_back(name);
        }
    }
    if (!stack.empty()) {
        return *why = "unclosed <" + stack.back() + ">", false;
    }
    // Runs over the whole text, attribute values included. An '&' with no ';' after it matches
    // none of the four and fails, as does a numeric entity.
    for (std::size_t a = 0; (a = x.find('&', a)) != std::string::npos; ++a) {
        const std::string ent = x.substr(a, x.find(';', a) - a + 1);
        if (ent != "&amp;" && ent != "&lt;" && ent != "&gt;" && ent != "&quot;") {
            return *why = "entity " + ent, false;
        }
    }
    return true;
}

// The SVG's elements, each with its attributes, its own text, and the ids
// of the groups it sits in ("row-3", "row-3-IF1").
struct element {
    std::string name;
    std::map<std::string, std::string> attr;
    // Only text directly inside the element: for "a<b>c</b>d" the outer one keeps "ad" and b keeps
    // "c".
    std::string text;
    std::vector<std::string> within;

    // A missing attribute reads as 0, the same as a written zero; a value that does not start with
    // a number makes std::stod throw.
    double num(const std::string& a) const {
        auto it = attr.find(a);
        return it == attr.end() ? 0.0 : std::stod(it->second);
    }
    bool has_class(const std::string& c) const {
        auto it = attr.find("class");
        if (it == attr.end()) {
            return false;
        }
        // Spaces on both sides make whole names match: "row" is found in "row hot" but not in
        // "row-3".
        const std::string padded = " " + it->second + " ";
        return padded.find(" " + c + " ") != std::string::npos;
    }
    bool in(const std::string& id) const {
        return std::find(within.begin(), within.end(), id) != within.end();
    }
    // The text of the element's <title> child, kept here by parse().
    std::string title;
};

// Needs input that well_formed() accepts: a closing tag here ends the innermost open element
// without comparing names.
inline std::vector<element> parse(const std::string& x) {
    std::vector<element> out;
    // Indices rather than pointers, because out reallocates as it grows.
    std::vector<std::size_t> open;  // indices into out
    std::size_t i = 0;
    while (i < x.size()) {
        const std::size_t lt = x.find('<', i);
        const std::string text = x.substr(i, (lt == std::string::npos ? x.size() : lt) - i);
        if (!open.empty()) {
            element& e = out[open.back()];
            e.text += text;
        }
        if (lt == std::string::npos) {
            break;
        }
        const std::size_t gt = x.find('>', lt);
        std::string tag = x.substr(lt + 1, gt - lt - 1);
        i = gt + 1;
        if (tag[0] == '?') {
            continue;
        }
        if (tag[0] == '/') {
            const std::size_t closed = open.back();
            open.pop_back();
            // The title itself is already popped, so the last open element is its parent.
            if (out[closed].name == "title" && !open.empty()) {
                out[open.back()].title = out[closed].text;
            }
            continue;
        }
        const bool self = tag.back() == '/';
        if (self) {
            tag.pop_back();
        }
        element e;
        std::size_t p = tag.find_first_of(" \n");
        e.name = tag.substr(0, p);
        // Steps from one '=' to the next and walks back to the start of the name. In `rect x="5"`
        // p is 6, k is 5, and the value is the one character at 8.
        while (p != std::string::npos && (p = tag.find('=', p)) != std::string::npos) {
            std::size_t k = p;
            while (k > 0 && tag[k - 1] != ' ' && tag[k - 1] != '\n') {
                --k;
            }
            // Skips the '=' and the opening quote, so values must be in double quotes straight
            // after it. Entities stay undecoded.
            const std::size_t v1 = p + 2, v2 = tag.find('"', v1);
            e.attr[tag.substr(k, p - k)] = tag.substr(v1, v2 - v1);
            p = v2 + 1;
        }
        // The new element is not in open yet, so within holds its ancestors' ids only, outermost
        // first.
        for (std::size_t o : open) {
            auto id = out[o].attr.find("id");
            if (id != out[o].attr.end()) {
                e.within.push_back(id->second);
            }
        }
        out.push_back(e);
        if (!self) {
            open.push_back(out.size() - 1);
        }
    }
    return out;
}

// The pointers lead into `all`, so that vector must outlive the result and not be resized
// meanwhile.
inline std::vector<const element*> with_class(const std::vector<element>& all,
                                              const std::string& c) {
    std::vector<const element*> out;
    for (const element& e : all) {
        if (e.has_class(c)) {
            out.push_back(&e);
        }
    }
    return out;
}

}  // namespace test_support
