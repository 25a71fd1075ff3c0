/*
 * Checks the integer syntax, the splitting of parameter text and the int operations table against
 * literal inputs. The integer tests look beyond the return value: a refused input must also leave
 * the caller's variable as it was. The tests share no changing state, so they can run in any
 * order.
 */
#include "module_params.h"

#include <gtest/gtest.h>

#include <climits>

#include "error_numbers.h"

namespace host {
namespace {

TEST(ParseIntParam, AcceptsTheIntegerSyntaxAndRefusesTheRest) {
  struct Case {
    const char* text;
    int error;
    int value;
  };
  // The limits are tried from both sides: 2147483648 is refused while -2147483648 passes, since
  // the negative range reaches one further. "08" fails because its leading 0 selects octal, and
  // "0x" because no hexadecimal digit follows.
  for (Case c : {Case{"3", 0, 3},
                 Case{"0", 0, 0},
                 Case{"-7", 0, -7},
                 Case{"+12", 0, 12},
                 Case{"0x1f", 0, 31},
                 Case{"0X1F", 0, 31},
                 Case{"017", 0, 15},
                 Case{"5\n", 0, 5},
                 Case{"2147483647", 0, INT_MAX},
                 Case{"-2147483648", 0, INT_MIN},
                 Case{"2147483648", -ERANGE, 0},
                 Case{"-2147483649", -ERANGE, 0},
                 Case{"99999999999999999999999", -ERANGE, 0},
                 Case{"", -EINVAL, 0},
                 Case{"-", -EINVAL, 0},
                 Case{"abc", -EINVAL, 0},
                 Case{"12abc", -EINVAL, 0},
                 Case{"08", -EINVAL, 0},
                 Case{"0x", -EINVAL, 0},
                 Case{" 1", -EINVAL, 0},
                 Case{"1 ", -EINVAL, 0},
                 Case{"5\n\n", -EINVAL, 0}}) {
    // No case expects 12345, so a parser that wrote its result before failing would show up in the
    // second check.
    int value = 12345;
    EXPECT_EQ(parse_int_param(c.text, &value), c.error) << '"' << c.text << '"';
    EXPECT_EQ(value, c.error ? 12345 : c.value) << '"' << c.text << '"';
  }
}

TEST(SplitParamArguments, SplitsAtBlanksOutsideQuotes) {
  std::string why;
  std::optional<std::vector<ParamArgument>> split =
      split_param_arguments("  numdummies=3 flag  text=\"a b\" empty= ", &why);
  ASSERT_TRUE(split) << why;
  const std::vector<ParamArgument>& args = *split;
  ASSERT_EQ(args.size(), 4u);
  EXPECT_EQ(args[0].name, "numdummies");
  EXPECT_EQ(args[0].value, "3");
  EXPECT_EQ(args[1].name, "flag");
  EXPECT_FALSE(args[1].value.has_value());
  EXPECT_EQ(args[2].name, "text");
  EXPECT_EQ(args[2].value, "a b");
  // A word ending in = has a value of no characters, unlike the bare word flag, which has no value
  // at all.
  EXPECT_EQ(args[3].value, "");

  std::optional<std::vector<ParamArgument>> none = split_param_arguments("", &why);
  ASSERT_TRUE(none) << why;
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(split_param_arguments("text=\"open", &why));
  EXPECT_EQ(why, "unterminated quote");
}

TEST(ParamOpsInt, SetsTheVariableOnlyFromAValidValue) {
  int variable = 1;
  // The record is filled by hand with its arg pointer aimed at the local variable, so set and get
  // can be followed without loading a module.
  kernel_param param{"n", &param_ops_int, 0, -1, 0, &variable};
  EXPECT_EQ(param_ops_int.set("42", &param), 0);
  EXPECT_EQ(variable, 42);
  EXPECT_EQ(param_ops_int.set("4x", &param), -EINVAL);
  EXPECT_EQ(param_ops_int.set(nullptr, &param), -EINVAL);
  EXPECT_EQ(variable, 42);
  char buffer[4096];
  EXPECT_GT(param_ops_int.get(buffer, &param), 0);
  EXPECT_STREQ(buffer, "42\n");
}

}  // namespace
}  // namespace host
