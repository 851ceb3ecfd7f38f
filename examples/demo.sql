# A small session: a table of employees with a unique index on the code
# and a second index on the department, filled with a few rows.
create table emp (code char(6), name char(20), dept char(4), hired date(6));
create unique index 0 on emp (code);
insert into emp values ("E001", "Sato Hanako", "D10", "199904");
insert into emp values ("E002", "Suzuki Ichiro", "D20", "199910");
insert into emp (code, dept, name) values ("E003", "D10", "Tanaka Jiro");
create index 1 on emp (dept, code);
insert into emp values ("E004", "Takahashi \; Co.", "D30", "199911");
