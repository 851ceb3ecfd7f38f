# A small session: create a table, then drop it again.
create table emp (name char(20), hired date(6), code bin(4));
drop table emp;
