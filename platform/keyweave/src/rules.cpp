// The rules file: groups of lines under a header such as
//   ! model layout = symbols
// whose left-hand columns are matched against the names and whose
// right-hand values (with %m, %l, %v and %(v) expanded) are joined into the
// four component include strings.
#include "rules.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include "context.h"
#include "keymap.h"

namespace keyweave {
namespace {

// Fallbacks used by names_with_defaults when a name is null or empty. The layout fallback also
// clears any variant.
constexpr const char *kDefaultRules = "evdev";
constexpr const char *kDefaultModel = "pc105";
constexpr const char *kDefaultLayout = "us";

// Splits on sep and keeps empty items, so "a,,b" gives three. getline yields no item after a
// trailing separator, which is why one empty item is added: "us,de," gives {"us","de",""}. Empty
// text gives an empty vector.
std::vector<std::string> split(const std::string &text, char sep)
{
    std::vector<std::string> out;
    std::string item;
    std::stringstream in(text);
    while (std::getline(in, item, sep))
        out.push_back(item);
    if (!text.empty() && text.back() == sep)
        out.emplace_back();
    return out;
}

std::vector<std::string> words(const std::string &line)
{
    std::vector<std::string> out;
    std::stringstream in(line);
    std::string w;
    while (in >> w)
        out.push_back(w);
    return out;
}

// Model and Option columns exist only in the plain form. Layout and Variant exist in both the
// plain and the bracketed form.
enum class Column { Model, Layout, Variant, Option };

struct ColumnSpec {
    Column kind;
    int index; // 0: the single-layout form; 1..4: the per-layout form
};

// Reads one rules file into a Components value. prepare() must succeed before run(). run() hands
// each logical line to header() or rule(). The state a header sets (columns_, target_, applies_,
// matched_) governs every rule line up to the next header. Group headers fill groups_, which later
// $name patterns consult.
class RulesMatcher {
public:
    RulesMatcher(xkb_context *ctx, const RuleNames &names, std::string file)
        : ctx_(ctx), names_(names), file_(std::move(file))
    {
    }

    // Splits the comma lists and checks them, then pads variants with empty strings to one per
    // layout. Layout "us,fr" with variant ",nodeadkeys" gives {"us","fr"} and {"","nodeadkeys"}.
    // An empty variant string gives {"",""}.
    bool prepare()
    {
        layouts_ = split(names_.layout, ',');
        variants_ = split(names_.variant, ',');
        if (layouts_.size() > kMaxLayouts) {
            log(ctx_, XKB_LOG_LEVEL_ERROR, "too many layouts in \"%s\" (at most %u)\n", names_.layout.c_str(),
                kMaxLayouts);
            return false;
        }
        if (std::any_of(layouts_.begin(), layouts_.end(), [](const std::string &l) { return l.empty(); })) {
            log(ctx_, XKB_LOG_LEVEL_ERROR, "empty layout in \"%s\"\n", names_.layout.c_str());
            return false;
        }
        if (variants_.size() > layouts_.size()) {
            log(ctx_, XKB_LOG_LEVEL_ERROR, "more variants (\"%s\") than layouts (\"%s\")\n",
                names_.variant.c_str(), names_.layout.c_str());
            return false;
        }
        variants_.resize(layouts_.size());
        // Empty option items are dropped, so "a,,b" and a trailing comma pass here, unlike
        // layouts.
        for (auto &option : split(names_.options, ','))
            if (!option.empty())
                options_.push_back(option);
        return true;
    }

    // Comments are cut before the continuation test, so a backslash right before "//" still
    // continues the line. Continued pieces are joined with a space and reported under the number
    // of their last physical line.
    bool run(std::istream &in, Components &out)
    {
        std::string line, pending;
        int line_no = 0;
        while (std::getline(in, line)) {
            line_no++;
            if (size_t c = line.find("//"); c != std::string::npos)
                line.resize(c);
            if (!line.empty() && line.back() == '\\') {
                pending += line.substr(0, line.size() - 1) + " ";
                continue;
            }
            line = pending + line;
            pending.clear();
            auto w = words(line);
            if (w.empty())
                continue;
            if (!(w[0] == "!" ? header(w, line_no, out) : rule(w, line_no)))
                return false;
        }
        return true;
    }

private:
    // Always returns false, so a caller can write return fail(...).
    bool fail(int line, const std::string &msg)
    {
        log(ctx_, XKB_LOG_LEVEL_ERROR, "%s:%d: %s\n", file_.c_str(), line, msg.c_str());
        return false;
    }

    bool header(const std::vector<std::string> &w, int line, Components &out)
    {
        auto eq = std::find(w.begin(), w.end(), "=");
        // Needs an "=" with at least one word between it and the "!".
        if (eq == w.end() || eq == w.begin() + 1)
            return fail(line, "malformed header");
        // A group header replaces any earlier group of the same name. It keeps columns_ but clears
        // target_. Rule lines that follow are therefore skipped under an earlier column header,
        // and rejected if there was none.
        if (w[1][0] == '$') { // ! $group = member member ...
            groups_[w[1]] = std::vector<std::string>(eq + 1, w.end());
            target_ = nullptr;
            return true;
        }
        if (eq + 2 != w.end())
            return fail(line, "malformed header");
        columns_.clear();
        for (auto it = w.begin() + 1; it != eq; ++it) {
            std::string name = *it;
            int index = 0;
            // Accepts only one digit from 1 to kMaxLayouts in brackets at the end. For
            // "layout[2]", b is 6 and the size is 9, giving index 2 and name "layout".
            // "layout[0]", "layout[10]" and "layout[2]x" fail.
            if (size_t b = name.find('['); b != std::string::npos) {
                if (name.size() != b + 3 || name[b + 2] != ']' || name[b + 1] < '1' ||
                    name[b + 1] > '0' + static_cast<int>(kMaxLayouts))
                    return fail(line, "bad column \"" + name + "\"");
                index = name[b + 1] - '0';
                name.resize(b);
            }
            if (name == "model" && !index)
                columns_.push_back({Column::Model, 0});
            else if (name == "layout")
                columns_.push_back({Column::Layout, index});
            else if (name == "variant")
                columns_.push_back({Column::Variant, index});
            else if ((name == "option" || name == "options") && !index)
                columns_.push_back({Column::Option, 0});
            else
                return fail(line, "unknown column \"" + *it + "\"");
        }
        // target_ points into the Components passed to run(), so it is valid only during that
        // call. "geometry" is accepted but leaves it null: its rule lines are shape-checked and
        // then ignored.
        const std::string &what = *(eq + 1);
        target_ = what == "keycodes" ? &out.keycodes
                  : what == "types"  ? &out.types
                  : what == "compat" ? &out.compat
                  : what == "symbols" ? &out.symbols
                                      : nullptr;
        if (!target_ && what != "geometry")
            return fail(line, "unknown component \"" + what + "\"");
        matched_ = false;
        // A per-layout header applies only to a list of several layouts,
        // the plain one only to a single layout.
        applies_ = target_ != nullptr;
        // With layouts {"aa","cc"}, headers using layout[1] or layout[2] apply, while layout[3]
        // and the plain layout or variant do not. A header with only model or option columns
        // applies whatever the layout count.
        for (const ColumnSpec &col : columns_) {
            if (col.kind != Column::Layout && col.kind != Column::Variant)
                continue;
            if (col.index == 0 ? layouts_.size() != 1
                               : layouts_.size() < 2 || static_cast<size_t>(col.index) > layouts_.size())
                applies_ = false;
        }
        return true;
    }

    // "*" matches any value, empty ones included. "$name" matches the members of that group, and
    // nothing if the group was never defined. Anything else must be equal.
    bool matches(const std::string &pattern, const std::string &value) const
    {
        if (pattern == "*")
            return true;
        if (pattern[0] == '$') {
            auto it = groups_.find(pattern);
            return it != groups_.end() && std::find(it->second.begin(), it->second.end(), value) != it->second.end();
        }
        return pattern == value;
    }

    bool rule(const std::vector<std::string> &w, int line)
    {
        if (!target_ && columns_.empty())
            return fail(line, "rule before any header");
        // Shape is checked before applies_, so a malformed line fails even under a header that
        // does not apply. For header "layout variant", "$latin * = base+%l%(v)" is four words with
        // "=" at index 2.
        if (w.size() != columns_.size() + 2 || w[columns_.size()] != "=")
            return fail(line, "rule does not match its header");
        if (!applies_ || !target_)
            return true;
        bool has_option = std::any_of(columns_.begin(), columns_.end(),
                                      [](const ColumnSpec &c) { return c.kind == Column::Option; });
        // Under a header without an option column, only the first matching line counts. Option
        // headers let every matching line append, in file order rather than the order the options
        // were given.
        if (matched_ && !has_option)
            return true;
        int layout_index = 0;
        for (size_t i = 0; i < columns_.size(); i++) {
            const ColumnSpec &col = columns_[i];
            // Bracketed columns use index-1 into layouts_ and variants_; plain ones use the first
            // entry. layout_index keeps the index of the last layout or variant column and becomes
            // expand()'s default.
            size_t idx = col.index ? static_cast<size_t>(col.index - 1) : 0;
            bool ok = false;
            switch (col.kind) {
            case Column::Model: ok = matches(w[i], names_.model); break;
            case Column::Layout: ok = matches(w[i], layouts_[idx]); layout_index = col.index; break;
            case Column::Variant: ok = matches(w[i], variants_[idx]); layout_index = col.index; break;
            // Option cells are compared exactly; neither "*" nor a $group works here.
            case Column::Option:
                ok = std::find(options_.begin(), options_.end(), w[i]) != options_.end();
                break;
            }
            if (!ok)
                return true;
        }
        matched_ = true;
        append(expand(w.back(), layout_index));
        return true;
    }

    // Expands %m, %l and %v, each optionally followed by [n] for layout n. The %(x) form adds
    // parentheses only around non-empty text. With layouts {"aa","cc"} and variants {"alt","x"},
    // "+%l[2]%(v[2]):2" becomes "+cc(x):2".
    std::string expand(const std::string &value, int layout_index) const
    {
        std::string out;
        for (size_t i = 0; i < value.size(); i++) {
            if (value[i] != '%' || i + 1 == value.size()) {
                out += value[i];
                continue;
            }
            bool paren = value[i + 1] == '(';
            size_t p = i + 1 + (paren ? 1 : 0);
            char what = p < value.size() ? value[p] : '\0';
            size_t end = p + 1;
            size_t index = layout_index ? static_cast<size_t>(layout_index - 1) : 0;
            if (end + 2 < value.size() && value[end] == '[' && value[end + 2] == ']' && value[end + 1] >= '1' &&
                value[end + 1] <= '0' + static_cast<int>(kMaxLayouts)) {
                index = static_cast<size_t>(value[end + 1] - '1');
                end += 3;
            }
            if (paren) {
                // A "%(" without a closing ")" is no reference: the "%" is copied and scanning
                // resumes at the next character.
                if (end >= value.size() || value[end] != ')') {
                    out += value[i];
                    continue;
                }
                end++;
            }
            std::string text;
            // The model needs no index. For %l and %v, an index past the list gives empty text, so
            // %l[3] with two layouts expands to nothing.
            if (what == 'm')
                text = names_.model;
            else if (what == 'l')
                text = index < layouts_.size() ? layouts_[index] : "";
            else if (what == 'v')
                text = index < variants_.size() ? variants_[index] : "";
            else {
                out += value[i];
                continue;
            }
            if (paren && !text.empty())
                text = "(" + text + ")";
            out += text;
            // end is one past the reference; the loop's increment lands on it.
            i = end - 1;
        }
        return out;
    }

    // Joins results with "+" unless the value brings its own "+" or "|" merge sign. On an empty
    // target a leading sign is dropped. "base+aa(alt)" then "+cc(x):2" gives
    // "base+aa(alt)+cc(x):2"; "+extra(one)" alone gives "extra(one)".
    void append(const std::string &value)
    {
        if (value.empty())
            return;
        std::string &t = *target_;
        bool joined = value[0] == '+' || value[0] == '|';
        if (t.empty())
            t = joined ? value.substr(1) : value;
        else
            t += joined ? value : "+" + value;
    }

    xkb_context *ctx_;
    // A reference, so the RuleNames passed in must outlive the matcher.
    const RuleNames &names_;
    std::string file_;
    std::vector<std::string> layouts_, variants_, options_;
    std::map<std::string, std::vector<std::string>> groups_;
    std::vector<ColumnSpec> columns_;
    std::string *target_ = nullptr;
    bool applies_ = false;
    bool matched_ = false;
};

} // namespace

// A null names pointer, a null field and an empty field all take the fallback. Layout, variant and
// options fall back to empty. An empty layout then becomes kDefaultLayout, and any variant is
// dropped with a warning.
RuleNames names_with_defaults(xkb_context *ctx, const xkb_rule_names *names)
{
    auto field = [](const char *value, const char *fallback) {
        return value && *value ? std::string(value) : std::string(fallback);
    };
    RuleNames out;
    out.rules = field(names ? names->rules : nullptr, kDefaultRules);
    out.model = field(names ? names->model : nullptr, kDefaultModel);
    out.layout = field(names ? names->layout : nullptr, "");
    out.variant = field(names ? names->variant : nullptr, "");
    out.options = field(names ? names->options : nullptr, "");
    if (out.layout.empty()) {
        if (!out.variant.empty())
            log(ctx, XKB_LOG_LEVEL_WARNING, "variant \"%s\" given without a layout; ignored\n",
                out.variant.c_str());
        out.layout = kDefaultLayout;
        out.variant.clear();
    }
    return out;
}

std::optional<Components> resolve_rules(xkb_context *ctx, const RuleNames &names)
{
    // A name containing "/" is refused, so each lookup is a single file directly under rules/.
    if (names.rules.find('/') != std::string::npos) {
        log(ctx, XKB_LOG_LEVEL_ERROR, "bad rules name \"%s\"\n", names.rules.c_str());
        return std::nullopt;
    }
    // Include paths are tried in order and the first file that opens is used. An error inside it
    // ends the search instead of falling through to later directories.
    for (const auto &dir : ctx->include_paths) {
        std::string path = dir + "/rules/" + names.rules;
        std::ifstream in(path);
        if (!in)
            continue;
        log(ctx, XKB_LOG_LEVEL_DEBUG, "read %s\n", path.c_str());
        RulesMatcher matcher(ctx, names, path);
        Components out;
        if (!matcher.prepare() || !matcher.run(in, out))
            return std::nullopt;
        // Each of the four components must come out non-empty; geometry is not checked.
        const std::pair<const char *, const std::string *> parts[] = {
            {"keycodes", &out.keycodes}, {"types", &out.types}, {"compat", &out.compat}, {"symbols", &out.symbols}};
        for (const auto &[what, value] : parts) {
            if (value->empty()) {
                log(ctx, XKB_LOG_LEVEL_ERROR,
                    "rules \"%s\" give no %s for model \"%s\", layout \"%s\", variant \"%s\", options \"%s\"\n",
                    names.rules.c_str(), what, names.model.c_str(), names.layout.c_str(), names.variant.c_str(),
                    names.options.c_str());
                return std::nullopt;
            }
        }
        log(ctx, XKB_LOG_LEVEL_DEBUG, "components: keycodes \"%s\" types \"%s\" compat \"%s\" symbols \"%s\"\n",
            out.keycodes.c_str(), out.types.c_str(), out.compat.c_str(), out.symbols.c_str());
        return out;
    }
    log(ctx, XKB_LOG_LEVEL_ERROR, "cannot find rules file \"rules/%s\" in the include paths\n", names.rules.c_str());
    return std::nullopt;
}

} // namespace keyweave
