# A small session: a table of employees with a unique index on the code
# and a second index on the department, filled with a few rows.
create table emp (code char(6), name char(20), dept char(4), hired date(6));
create unique index 0 on emp (code);
insert into emp values ("E001", "Sato Hanako", "D10", "199904");
insert into emp values ("E002", "Suzuki Ichiro", "D20", "199910");
insert into emp (code, dept, name) values ("E003", "D10", "Tanaka Jiro");
create index 1 on emp (dept, code);
insert into emp values ("E004", "Takahashi \; Co.", "D30", "199911");
# Who works in D10?  (tools/demo.sh runs this with -dn: a header of table
# and column names.)
select emp.code, name, hired from emp where dept = "D10";
# Who was hired since January 1999, with the title of the department: a
# join through a comparison of two columns.
create table dept (dcode char(4), title char(16));
insert into dept values ("D10", "Sales");
insert into dept values ("D30", "Research");
select code, title from emp, dept where dept = dcode and hired >= "199901";
# Move D30 into D20, then close the department.
update emp set dept = ("D20") where dept = "D30";
delete from dept where dcode = "D30";
select * from dept;
