/* Text and system helpers of the web interface: HTML text, shell words,
 * line ends, process count, random number.
 */
#ifndef COMMON_TEXT_HELPERS_H
#define COMMON_TEXT_HELPERS_H

#ifdef __cplusplus
extern "C" {
#endif

/* html_text.cpp */

/* Html_Escape
 *
 * Copies `source` to `destination` with the characters markup treats
 * specially written as entities: '"' as "&quot;", '&' as "&amp;", '<' as
 * "&lt;", '>' as "&gt;", '\'' as "&#39;". Every other byte is copied as it
 * is. A source byte is taken only while fewer than 500 characters have been
 * written, and is always written whole, so the result is at most 505
 * characters; the rest of the source is dropped. `destination` holds at
 * least 506 bytes and does not overlap `source`.
 *
 *   Html_Escape("a<b", out);  // out is "a&lt;b"
 */
void Html_Escape(const char *source, char *destination);

/* Space_To_Nbsp
 *
 * Copies `source` to `destination` with every space (0x20) written as
 * "&nbsp;"; tabs and all other bytes are copied as they are. The result is
 * cut after the last whole byte or entity that fits in 511 characters, so
 * at most 512 bytes are written. `source` may be `destination`.
 *
 *   Space_To_Nbsp("a b", out);  // out is "a&nbsp;b"
 */
void Space_To_Nbsp(const char *source, char *destination);

/* Cut_Line_End
 *
 * Ends `line` in place just before its first line feed or carriage return,
 * whichever comes first; a string without either is left as it is. At most
 * two bytes change, each to NUL; the bytes behind the new end are kept.
 *
 *   char s[] = "name\r\n";  Cut_Line_End(s);  // s is now "name"
 */
void Cut_Line_End(char *line);

/* shell_escape.cpp */

/* Escape_Shell_String
 *
 * Writes `source` to `destination` as one unquoted word for the POSIX
 * shell: a backslash goes before each of
 *   space # $ % ^ & ( ) + [ ] ; ' \ { } = `   | < > " * ? ~ ! tab
 * and before a line feed. The shell reads the word back as `source`, except
 * that each line feed is dropped (a backslash and a line feed join two
 * lines), so a line feed can never end the command. Other bytes, 0x80 and
 * above included, are copied as they are. `destination` holds at least
 * twice the length of `source` plus one byte and does not overlap it.
 *
 *   Escape_Shell_String(out, "a b;c");  // out is "a\ b\;c"
 */
void Escape_Shell_String(char *destination, const char *source);

/* process_count.cpp */

/* Count_Process_By_Name
 *
 * Returns the number of running processes whose name, as the first line
 * of /proc/<pid>/status gives it ("Name:", white space, the name up to the
 * next white space, at most 127 characters), equals `name` exactly. Linux
 * keeps the first 15 characters of a program's name. Processes that end
 * during the count are skipped. When /proc cannot be opened, prints
 * "Can't open /proc" (no line end) on standard output and returns 0. Not
 * reentrant: two counts must not run at once.
 *
 *   int servers = Count_Process_By_Name("lighttpd");
 */
int Count_Process_By_Name(const char *name);

/* random_number.cpp */

/* Get_Random_Number
 *
 * Returns floor(r * 10000000 / 2^31) + 1, from 1 to 10000000, for the next
 * value r of the C library's rand(), which nothing in the program seeds:
 * each fresh process draws the same sequence.
 *
 *   int n = Get_Random_Number();
 */
int Get_Random_Number(void);

#ifdef __cplusplus
}
#endif

#endif
