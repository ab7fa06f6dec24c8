#!/usr/bin/perl
# zip_package.pl <zip> <time> <folder>
#   Packs every file below <folder> into <zip>, each named
#   "<folder's name>/<path below it>", so that the same files give the same
#   bytes on any machine, for any user, at any time: entries in byte order
#   of their names; every time <time> (seconds since 1970, UTC; a zip holds
#   no time before 1980, nor an odd second); mode 0755 for a file its owner
#   may run, else 0644; no owner, group or other extra field (none is
#   asked for; the option that forbids them all drops the mode too); deflated.
use strict;
use warnings;
use File::Find;
use File::Basename qw(basename);
use POSIX qw(tzset);
use IO::Compress::Zip qw($ZipError :zip_method);

my ($zip, $time, $folder) = @ARGV;
die "usage: $0 <zip> <time> <folder>\n" unless defined $folder && -d $folder && $time =~ /^\d+$/;
# A zip entry's time is a local date and time: make local time UTC.
$ENV{TZ} = 'UTC';
tzset();
my $earliest = 315532800;    # 1980-01-01 00:00:00 UTC
$time = $earliest if $time < $earliest;

my $top = basename($folder);
my @files;
find({ no_chdir => 1, wanted => sub { push @files, $File::Find::name if -f $_ } }, $folder);
die "$folder: no files\n" unless @files;
my @entries = sort { $a->[0] cmp $b->[0] }
              map { my $rel = substr($_, length($folder) + 1); ["$top/$rel", $_] } @files;

my $out;
for my $e (@entries) {
  my ($name, $path) = @$e;
  my $mode = (stat $path)[2] & 0100 ? 0100755 : 0100644;
  my %options = (Name => $name, Time => $time, ExtAttr => $mode << 16,
                 Method => ZIP_CM_DEFLATE, CanonicalName => 1, BinModeIn => 1);
  if ($out) {
    $out->newStream(%options) or die "$zip: $ZipError\n";
  } else {
    $out = IO::Compress::Zip->new("$zip.tmp", %options) or die "$zip: $ZipError\n";
  }
  open(my $in, '<:raw', $path) or die "$path: $!\n";
  local $/;
  my $bytes = <$in>;
  close $in;
  $out->print($bytes) or die "$zip: $ZipError\n" if length $bytes;
}
$out->close or die "$zip: $ZipError\n";
rename("$zip.tmp", $zip) or die "$zip: $!\n";
