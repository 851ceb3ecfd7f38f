/*
 * Checks which StatementKind ClassifyStatement gives for a text, by a table of texts and expected
 * kinds, and what it answers when an allocation fails. The table covers letter case, runs of
 * blanks, missing second words and the order in which select, from and order by appear.
 */
#include "driver/classifier.h"

#include <gtest/gtest.h>

#include "common/page_alloc.h"

namespace velm {
namespace {

TEST(Classifier, KindsOfStatements) {
  using K = StatementKind;
  // An "order" counts only after both "from" and "select": "from t select a order by a" is
  // SelectOrdered, but "from t order by a select a" is Select. Once it counts it needs "by", so
  // the quoted "order" gives Unrecognized.
  struct Case {
    const char* text;
    K kind;
  } cases[] = {
      {"create table t (a char(10))", K::CreateTable},
      {"CREATE\tTABLE t", K::CreateTable},
      {"create index t(a)", K::CreateIndex},
      {"create unique index t(a)", K::CreateIndex},
      {"Create Unique Index", K::CreateIndex},
      {"create unique table t", K::Unrecognized},
      {"create", K::Unrecognized},
      {"create view v", K::Unrecognized},
      {"create unique", K::Unrecognized},
      {"INSERT    into t", K::Insert},
      {"insert\n\n\tINTO t", K::Insert},
      {"insert t", K::Unrecognized},
      {"insert", K::Unrecognized},
      {"update", K::Update},
      {"UPDATE t set a = \"1\"", K::Update},
      {"delete from t", K::Delete},
      {"delete t", K::Unrecognized},
      {"drop index t 1", K::DropIndex},
      {"DROP TABLE t", K::DropTable},
      {"drop view t", K::Unrecognized},
      {"drop", K::Unrecognized},
      {"select a from t", K::Select},
      {"select * from t where a = \"x\"", K::Select},
      {"select a from t order by a", K::SelectOrdered},
      {"SELECT a FROM t ORDER BY a DESC", K::SelectOrdered},
      {"select a from t order a", K::Unrecognized},
      {"select a from t order", K::Unrecognized},
      {"select a", K::Unrecognized},
      {"select a order by a from t", K::Select},  // "order" is searched after "from"
      {"from t select a", K::Select},
      {"from t select a order by a", K::SelectOrdered},
      {"from t", K::Unrecognized},
      {"from t order by a select a", K::Select},
      {"select a from t where b = \"order\"", K::Unrecognized},  // quoted words count
      {"selectx a from t", K::Unrecognized},
      {"", K::Unrecognized},
      {" \n\t", K::Unrecognized},
      {"(select a from t)", K::Unrecognized},
  };
  for (const Case& c : cases) {
    // All rows fail on this one line, so the text is added to tell them apart.
    EXPECT_EQ(ClassifyStatement(c.text), c.kind) << "text: " << c.text;
  }
}

TEST(Classifier, NoMemoryGivesUnrecognized) {
  // The table above expects Select for this same text, so Unrecognized here comes from the failed
  // allocation.
  AllocFailureSwitch::Arm(1, /*sticky=*/true);
  StatementKind kind = ClassifyStatement("select a from t");
  AllocFailureSwitch::Disarm();
  EXPECT_EQ(kind, StatementKind::Unrecognized);
}

}  // namespace
}  // namespace velm
