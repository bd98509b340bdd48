// The stores of the application proxies' contexts: FTP (clfwftp), Telnet
// (clfwtelnet), SMTP (clfwsmtp), POP3 (clfwpop3), IMAP (clfwimap), SOCKS
// (clfwsocks), the RPC portmapper (clfwrpcmap) and DCE-RPC (clfwrpcprox).
//
// Every writer replaces its file(s) whole through a temporary file beside
// them, gives them their mode and owner, records the change under the
// caller's lock number `lockNum` (0 records nothing) and tells the proxy
// daemon that reads them; a change log that refuses the entry is reported
// after the new file is already in place.  Every reader hands out a new
// list, released with the list's release function, and takes a missing file
// for an absent configuration.  Files, forms, modes, locks, change tags and
// signals are in the units' description table (clfwproxy_store.cpp).
//
// Readers of FTP, Telnet, SMTP and POP3 take a context number `n_ctx`: 0
// for the whole list, another number for only the context with that `id`.
#pragma once

#include "records/proxies/proxy_pop3.h"
#include "records/proxies/proxy_rpc.h"
#include "records/proxies/proxy_smtp.h"
#include "records/proxies/proxy_telnet_ftp.h"
#include "runtime/types/vktypes.h"

// ---- FTP: the gzip container contextos.ftp, under ftp.lock

// 0; 1 lock, pack or save failure; 2 change log refused.
int fw_grava_ftp(const contexto_ftp* ctxs, vku32 lockNum);
// 0 (also for a missing file, and for a requested context that is not
// there: no list); 1 lock failure or a document that does not unpack; the
// load error of the gzip container (-1 to -4); with a context requested, 2
// in place of every failure.
int fw_recebe_ftp(contexto_ftp** ctxs, int n_ctx);

// ---- Telnet: contextos.telnet (XML text) with the empty companion
// acesso.telnet, under telnet.lock

// 3 pack failure, else fw_grava_telnet_empacotado's result.
int fw_grava_telnet(const contexto_telnet* ctxs, vku32 lockNum);
// Stores a document already packed: 0; 1 lock, file or write failure (also
// a negative length or no text with a length); 2 change log refused.
int fw_grava_telnet_empacotado(const char* doc, int len, vku32 lockNum);
// 0; 1 lock, read or memory failure; 3 the document does not unpack; 2 the
// requested context is not there, or a file is missing while a context was
// requested (with none requested, a missing file gives 0 and no list).
int fw_recebe_telnet(contexto_telnet** ctxs, int n_ctx);

// ---- SMTP: contextos-600.smtp, a plain gzip stream of the document; saves
// lock the SMTP proxy's program file

// 0; 1 lock, file or pack failure or a failed compressed write; 2 change log
// refused.  Signals SIGUSR1 to fwlearnd.
int fw_grava_smtp(const contexto_smtp* ctxs, vku32 lockNum);
// 0 (missing file: no list); 2 a context was requested and the file is
// missing or the context is not there; 1 other open errors, read errors,
// damaged or oversized streams, a document that does not unpack; 3 no
// memory.
int fw_recebe_smtp(contexto_smtp** ctxs, int n_ctx);

// ---- POP3: the 360-byte context images in contextos-500.pop3 and the
// 280-byte attachment rules in filtros-450.pop3, under the POP3 proxy's
// program-file lock

// 0; 1 lock, file or write failure; 2 change log refused.
int fw_grava_pop3(const contexto_pop3* ctxs, vku32 lockNum);
// 0; 1 lock failure, a cut context record, rules past the end of the rule
// file, or no memory; 2 as for Telnet.  Both files must exist: a missing one
// gives 0 and no list (2 when a context was requested).
int fw_recebe_pop3(contexto_pop3** ctxs, int n_ctx);

// ---- IMAP: the gzip container contextos.imap

// 0; -11 pack failure; the save error of the gzip container (-1 or -2); -4
// change log refused.  Signals SIGHUP to fwmailboxd.
int fw_grava_imap(const contexto_imap* ctxs, vku32 lockNum);
// 0 (missing file: no list); the load error of the gzip container; -11 the
// document does not unpack.
int fw_recebe_imap(contexto_imap** ctxs);

// ---- SOCKS: the 6-byte image parametros.socks

// 0; 1 file or write failure (nothing recorded, the old file kept); 2
// change log refused.  Signals SIGHUP to fwrelayd.
int fw_grava_par_socks(const socks_reg* reg, vku32 lockNum);
// Fills the caller's record: 0; 1 when the file was missing or short and
// the defaults (600 seconds, 20 processes, no authentication), which the
// record then holds, could not be written back.
int fw_recebe_par_socks(socks_reg* reg);

// ---- RPC portmapper: contextos-pmap.510, XML text, removed when there are
// no contexts

// 0; -1 the temporary file cannot be created; -2 pack failure (the stored
// file unchanged); -3 the file cannot be written; a change log refusal as
// its error minus 1000.  An empty list removes the file and records nothing
// (-3 when the file cannot be removed).
int clfwrpcmap_save(const fwrpcmap_ctx* ctxs, vku32 lockNum);
// 0 (missing file: no list); -1 other open errors; -4 a read error or a
// file too large; -5 the document does not unpack.
int clfwrpcmap_load(fwrpcmap_ctx** ctxs);

// ---- DCE-RPC: the gzip container dcerpc.contextos

// 0; -11 pack failure; the save error of the gzip container; -4 change log
// refused.  Signals SIGHUP to fwrpcproxd before the change is recorded.
int clfwrpcprox_save_ctx(const clfwdce_ctx* ctxs, vku32 lockNum);
// 0 (missing file: no list); the load error of the gzip container; -11 the
// document does not unpack.
int clfwrpcprox_load_ctx(clfwdce_ctx** ctxs);

// ---- Readers of the binary images on bytes in memory (the file readers
// use them; fuzz targets call them directly)

// The POP3 contexts from the context file's and the rule file's bytes, as
// fw_recebe_pop3 reads them once the files are loaded: 0 with the list (or
// none); 1 a cut context record, rules past the end of the rule bytes, or
// no memory (nothing handed out); 2 the requested context is not there.
// Links and the antivirus entity's pointers read from the bytes are never
// used, and every text is terminated.
int clfwpop3_parse_images(const void* ctx_bytes, size_t ctx_len, const void* rule_bytes, size_t rule_len, int n_ctx,
                          contexto_pop3** ctxs);
// The SOCKS record from a file's bytes: true with the record when they hold
// a whole image, false (record untouched) otherwise.
bool clfwsocks_parse_image(const void* bytes, size_t len, socks_reg* reg);
