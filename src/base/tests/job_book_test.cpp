// The numbered writer jobs: numbers in order, a job found while it runs and
// after it ended, and only the newest ended ones kept.
#include "base/job_book.h"

#include <gtest/gtest.h>

namespace {

TEST(JobBook, FollowsAJobFromItsStartToItsResultAndKeepsOnlyTheNewest) {
    JobBook book;
    int first = book.begin("burn", "ann@host", 7);
    int second = book.begin("blank", "bob@host", 8);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 2);

    JobBook::Job job;
    ASSERT_TRUE(book.find(first, job));
    EXPECT_EQ(job.phase, JobBook::kWaiting);
    EXPECT_EQ(job.kind, "burn");
    EXPECT_EQ(job.owner, "ann@host");
    EXPECT_EQ(job.queueNumber, 7);
    EXPECT_EQ(job.writer, -1);
    book.holdWriter(first, 2);
    ASSERT_TRUE(book.find(first, job));
    EXPECT_EQ(job.phase, JobBook::kOnWriter);
    EXPECT_EQ(job.writer, 2);

    struct Case {
        const char *error, *result;
    } cases[] = {{"", "ok"},
                 {"cannot write medium - incompatible format", "failed"},
                 {"waiting for writer cancelled", "cancelled"}};
    for (const Case &c : cases) {
        int n = book.begin("burn", "ann@host", 7);
        book.end(n, c.error);
        ASSERT_TRUE(book.find(n, job)) << c.error;
        EXPECT_EQ(job.phase, JobBook::kEnded);
        EXPECT_EQ(job.result, c.result);
        EXPECT_EQ(job.error, c.error);
        EXPECT_GE(job.ended, job.started);
        // A second end, of a job no longer open, changes nothing.
        book.end(n, "late");
        ASSERT_TRUE(book.find(n, job));
        EXPECT_EQ(job.error, c.error);
    }

    // The ended jobs beyond the newest kKept are forgotten; open ones never.
    book.end(first, "");
    int last = 0;
    for (size_t i = 0; i < JobBook::kKept; i++) {
        last = book.begin("burn", "ann@host", 7);
        book.end(last, "");
    }
    EXPECT_FALSE(book.find(first, job));
    EXPECT_TRUE(book.find(last, job));
    EXPECT_TRUE(book.find(last - (int)JobBook::kKept + 1, job));
    EXPECT_FALSE(book.find(last - (int)JobBook::kKept, job));
    ASSERT_TRUE(book.find(second, job));
    EXPECT_EQ(job.phase, JobBook::kWaiting);
    EXPECT_FALSE(book.find(0, job));
    EXPECT_FALSE(book.find(last + 1, job));
}

}  // namespace
