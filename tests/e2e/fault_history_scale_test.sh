#!/usr/bin/env bash
# A large history and a huge text in the real program: the statistics of 400 rows of 100 KB agree with the
# rows (read from the running totals), a text beyond the bound is refused with TEXT_TOO_LONG before any
# request goes out or any row is stored, and delete-all empties the history in short batches, leaving the
# write-ahead log far smaller than the deleted texts (one transaction left a log larger than the history).
BUILD=$1
SRC=$2
source "$SRC/tests/e2e/lib.sh"
source "$SRC/tests/e2e/provider.sh"
DRIVER="$BUILD/tests/tervia-desktop-driver"

e2e_start_session
e2e_start_fake_provider "$BUILD" 20
e2e_driver_control

sql() { sqlite3 "$(E2E_DB)" "$1"; }
expect_reply() {  # EXPECTED WHAT, after a request
  [ "$REPLY_TEXT" = "$1" ] || e2e_fail "$2: replied $REPLY_TEXT, expected $1"
}
stats_of_rows() {
  echo "ok $(sql "SELECT json_object('count', COUNT(*), 'size', COALESCE(SUM(LENGTH(source_text) + LENGTH(translated_text)), 0)) FROM translation_history")"
}
translate() {  # TEXT
  local before
  before=$(grep -c "翻译会话结束" "$E2E_OUT")
  e2e_request call main start_translation \
    "{\"request\":{\"text\":\"$1\",\"language\":{\"mode\":\"specified\",\"source_lang\":\"en\",\"target_lang\":\"zh-CN\"}}}"
  [[ "$REPLY_TEXT" == ok* ]] || e2e_fail "translating '$1': replied $REPLY_TEXT"
  e2e_wait_until "the translation of '$1' to finish" 30 \
    bash -c "[ \$(grep -c '翻译会话结束' '$E2E_OUT') -gt $before ]"
}

e2e_start_program "$DRIVER"
e2e_wait_for_line "$E2E_OUT" "应用初始化完成" 60 || e2e_fail "first start-up did not finish"
e2e_request tray quit
wait "$E2E_PID" 2>/dev/null
e2e_seed_fake_profile

# 400 rows of 100,000 characters each (40 MB), written by another program while this one is stopped.
sql "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400)
     INSERT INTO translation_history (source_text, translated_text, source_lang, target_lang)
     SELECT i || hex(zeroblob(25000)), hex(zeroblob(25000)), 'en', 'zh-CN' FROM n;
     PRAGMA wal_checkpoint(TRUNCATE);" >/dev/null || e2e_fail "cannot fill the history"

e2e_start_program "$DRIVER"
e2e_wait_for_line "$E2E_OUT" "应用初始化完成" 60 || e2e_fail "start-up did not finish"

# --- the statistics agree with the rows ---------------------------------------------------------------
e2e_request call history get_history_stats '{}'
expect_reply "$(stats_of_rows)" "the statistics of a large history"
[ "$REPLY_TEXT" = 'ok {"count":400,"size":40001092}' ] || e2e_fail "unexpected statistics $REPLY_TEXT"

# --- a text beyond the bound is refused before anything is sent or stored ----------------------------
requests=$(grep -c . "$FAKE_OUT")
long=$(head -c 100001 /dev/zero | tr '\0' 'a')
e2e_request call main start_translation \
  "{\"request\":{\"text\":\"$long\",\"language\":{\"mode\":\"specified\",\"source_lang\":\"en\",\"target_lang\":\"zh-CN\"}}}"
expect_reply 'error {"code":"TEXT_TOO_LONG","message_key":"errors.textTooLong","message":"输入文本过长，最多 100000 个字符","retryable":false}' \
  "a text of 100,001 characters"
[ "$(grep -c . "$FAKE_OUT")" -eq "$requests" ] || e2e_fail "the refused text reached the provider"
[ "$(sql "SELECT COUNT(*) FROM translation_history")" = 400 ] || e2e_fail "the refused text was stored"

# A text at the bound still goes through, and its row is counted.
translate "$(head -c 100000 /dev/zero | tr '\0' 'b')"
e2e_request call history get_history_stats '{}'
expect_reply "$(stats_of_rows)" "the statistics after a translation"
[[ "$REPLY_TEXT" == 'ok {"count":401,'* ]] || e2e_fail "the translation at the bound was not recorded: $REPLY_TEXT"

# --- delete-all in batches ------------------------------------------------------------------------------
e2e_request call history clear_history '{}'
expect_reply "ok 401" "delete-all"
wal=$(stat -c %s "$(E2E_DB)-wal" 2>/dev/null || echo 0)
[ "$wal" -lt $((16 * 1024 * 1024)) ] || e2e_fail "delete-all left a write-ahead log of $wal bytes"
e2e_request call history get_history_stats '{}'
expect_reply 'ok {"count":0,"size":0}' "the statistics after delete-all"
[ "$(sql "SELECT COUNT(*) FROM translation_history")" = 0 ] || e2e_fail "rows left after delete-all"

# Rows written afterwards are counted again.
translate "After the clear."
e2e_request call history get_history_stats '{}'
expect_reply "$(stats_of_rows)" "the statistics after a new translation"
[[ "$REPLY_TEXT" == 'ok {"count":1,'* ]] || e2e_fail "the new translation was not counted: $REPLY_TEXT"

e2e_request tray quit
wait "$E2E_PID" 2>/dev/null
echo "PASS"
