#!/usr/bin/perl
# opstubs: makes the stub table from binding/entries.txt.
#
#   stub_table.pl generate <entries.txt> <out.S>
#       One stub per entry at a 16-byte boundary: `call *binder_slot`
#       (FF 15 and the slot's absolute address, relocated by the loader),
#       the export name and its NUL, zeros up to the next stub; and the
#       stubs' rewrite claims, one word per 16-byte unit of the table and
#       one more shared by every stub outside it.
# The linked image's stub section is finished by shipping/post_link.cpp
# (post_link stubs): its name cleared, its virtual size set to the table's.
use strict;
use warnings;

my ($mode, $list, $target) = @ARGV;
die "usage: $0 generate <entries.txt> <out.S>\n" unless $mode && $mode eq 'generate' && $list && $target;
# The stub layout, as binding_layout.h beside this script gives it.
use File::Basename qw(dirname);
my %layout;
{
  my $header = dirname($0) . "/binding_layout.h";
  open(my $h, '<', $header) or die "$header: $!\n";
  while (<$h>) {
    if (/^inline constexpr (?:unsigned|uint8_t) (\w+) = (0x[0-9A-Fa-f]+|\d+);/) {
      my ($key, $value) = ($1, $2);
      $layout{$key} = $value =~ /^0x/ ? hex($value) : $value;
    }
    $layout{$1} = $2 if /^inline constexpr char (routing_prefix)\[\] = "(\w+)";/;
  }
  close $h;
  for (qw(stub_unit stub_name_offset routing_prefix)) { die "$header: no $_\n" unless defined $layout{$_}; }
}
my $unit = $layout{stub_unit};

open(my $in, '<', $list) or die "$list: $!\n";
my @names = grep { length } map { s/#.*//; s/^\s+|\s+$//g; $_ } <$in>;
close $in;
die "$list: no entries\n" unless @names;
# No entry of the table may be routed to the object-support library.
for (@names) {
  die "$list: bad entry name '$_'\n" unless /^[A-Za-z_][A-Za-z0-9_]*$/ && !/^\Q$layout{routing_prefix}\E/i;
}
# The claims count one word per unit of the table.
sub stub_size { my ($n) = @_; return $layout{stub_name_offset} + length($n) + 1; }
sub round16 { my ($n) = @_; return ($n + $unit - 1) & ~($unit - 1); }
my $table_size = 0;
$table_size = round16($table_size) + stub_size($_) for @names;

{
  open(my $out, '>', "$target.tmp") or die "$target: $!\n";
  print $out "/* opstubs: the binding stubs, generated from entries.txt by stub_table.pl.\n";
  print $out " * Each stub, before binding: FF 15 <address of binder_slot> (6 bytes, so the\n";
  print $out " * return address it pushes is the name), the name, NUL, zeros to 16 bytes. */\n";
  print $out "        .section .qxstubs,\"xw\"\n";
  print $out "        .balign $unit, 0\n";
  print $out "        .globl  stub_table\nstub_table:\n";
  for my $n (@names) {
    print $out "        .balign $unit, 0\n";
    print $out "        .globl  stub_$n\n";
    print $out "stub_$n:\n";
    print $out "        call    *_binder_slot\n";
    print $out "        .asciz  \"$n\"\n";
  }
  print $out "        .globl  stub_table_end\nstub_table_end:\n";
  my $claims = round16($table_size) / $unit + 1;
  print $out "/* stub_claims: 0 while no rewrite of the unit's stub runs, 1 from a\n";
  print $out " * rewrite's exchange to just after its third store (binding/lazy_binder.cpp).\n";
  print $out " * Unit i of the table is word i; the last word is every stub's elsewhere. */\n";
  print $out "        .bss\n        .balign 4\n";
  print $out "        .globl  _stub_claims\n_stub_claims:\n";
  print $out "        .space  4 * $claims\n";
  close $out;
  rename("$target.tmp", $target) or die "$target: $!\n";
  exit 0;
}

