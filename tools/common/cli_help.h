// Help text of the tools that reads like a manual: each option with its
// plain value name ("--capacity BYTES"), the range and default said in its
// description, none of the parser's internal notation (types, validator
// names, exclusions), so that the manual pages made from it read well too.
#ifndef QW_TOOLS_CLI_HELP_H
#define QW_TOOLS_CLI_HELP_H

#include <CLI/CLI.hpp>

#include <memory>
#include <string>

namespace qwtools {

class PlainHelpFormatter : public CLI::Formatter {
public:
    std::string make_option_opts(const CLI::Option* pOption) const override {
        if (pOption->get_type_size() == 0) return std::string();  // a flag
        return " " + pOption->get_type_name();
    }
};

// A validator whose description stays out of the help: the option's own
// text says the range.
inline CLI::Validator unnamed(CLI::Validator objCheck) {
    objCheck.description("");
    return objCheck;
}

inline void usePlainHelp(CLI::App& app) {
    app.formatter(std::make_shared<PlainHelpFormatter>());
    app.get_formatter()->column_width(26);
}

}  // namespace qwtools

#endif
