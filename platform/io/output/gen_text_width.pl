#!/usr/bin/perl
# Prints the two range tables of text_width.cpp from Perl's Unicode database
# (`perl gen_text_width.pl`, then paste the output over the tables).
#   kZeroWidth: nonspacing and enclosing marks, format characters except the
#               soft hyphen, Hangul medial vowels and final consonants, ZWSP.
#   kWide:      East_Asian_Width Wide or Fullwidth (unassigned code points of
#               the CJK blocks included, as the property's default says).
use strict;
use warnings;

sub ranges {
  my ($re) = @_;
  my (@r, $start, $prev);
  for my $c (0 .. 0x10FFFF) {
    next if $c >= 0xD800 && $c <= 0xDFFF;
    next unless chr($c) =~ $re;
    if (defined $prev && $prev == $c - 1) {
      $prev = $c;
      next;
    }
    push @r, [$start, $prev] if defined $start;
    ($start, $prev) = ($c, $c);
  }
  push @r, [$start, $prev] if defined $start;
  return @r;
}

sub emit {
  my ($name, @r) = @_;
  print "constexpr Range ${name}[] = {\n";
  my $line = "   ";
  for my $x (@r) {
    my $t = sprintf(" {0x%04X, 0x%04X},", @$x);
    if (length($line) + length($t) > 100) {
      print "$line\n";
      $line = "   ";
    }
    $line .= $t;
  }
  print "$line\n};\n";
}

printf "// Unicode %s\n", do { require Unicode::UCD; Unicode::UCD::UnicodeVersion() };
emit("kZeroWidth", ranges(qr/^(?!\x{AD})[\p{Mn}\p{Me}\p{Cf}\x{1160}-\x{11FF}\x{200B}]$/));
emit("kWide", ranges(qr/^[\p{East_Asian_Width=Wide}\p{East_Asian_Width=Fullwidth}]$/));
