// The result codes: within one operation no two results share a number or
// a text, and each has a text of its own (not the one for a number nobody
// returns).
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "common/results.h"

namespace {

struct Operation {
    const char *name;
    ResultOperation operation;
    std::vector<int> codes;  // every code it returns, but byte counts
};

TEST(Results, EachCodeOfAnOperationHasItsOwnNumberAndText) {
    const std::vector<Operation> operations = {
        {"init", RESULT_OF_INIT, {INIT_OK, INIT_ERR_NO_MEMORY}},
        {"open",
         RESULT_OF_OPEN,
         {OPEN_OK, OPEN_ERR_INPUT, OPEN_ERR_STREAM_INFO, OPEN_ERR_NO_AUDIO, OPEN_ERR_NO_DECODER, OPEN_ERR_CODEC_OPEN,
          OPEN_ERR_THREAD}},
        {"pcm", RESULT_OF_PCM, {PCM_NO_AUDIO, PCM_ERR_NOT_READY, PCM_ERR_DECODE}},
        {"mix", RESULT_OF_MIX, {MIX_SUBSTITUTED, MIX_COPIED, MIX_ERR_FILE, MIX_ERR_NULL}},
    };
    for (const Operation &op : operations) {
        SCOPED_TRACE(op.name);
        const std::string unknown = result_text(op.operation, -1000);
        std::set<int> numbers;
        std::set<std::string> texts;
        for (int code : op.codes) {
            SCOPED_TRACE(code);
            const std::string text = result_text(op.operation, code);
            EXPECT_NE(text, unknown) << "no text of its own";
            EXPECT_TRUE(numbers.insert(code).second) << "the number is taken";
            EXPECT_TRUE(texts.insert(text).second) << "the text is taken: " << text;
        }
    }
}

}  // namespace
