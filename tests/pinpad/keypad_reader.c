/* A test reader with a keypad, loaded by a pcscd of the test's own (reader configuration in `pcscd -c DIR`).
 *
 * Each configured reader holds one simulated token: the token is a TCP client of the reader's card port,
 * with the same framing the virtual readers use (2-byte big-endian length, payload; a 1-byte payload from
 * the reader is a control: 0 power off, 1 power on, 2 reset, 4 send the ATR), so every simulator of
 * tests/sim works behind it unchanged. On top the reader offers the keypad features of its mode:
 *
 *   keypad   VERIFY and MODIFY on the keypad, PIN and TLV properties, no display
 *   display  the same with a display of 2 lines of 16 characters (the prompts shown are recorded)
 *   plain    no keypad: a feature list with the TLV properties alone
 *   mute     offers the keypad, and answers a keypad request with nothing at all
 *   lying    offers the keypad under the USB identifiers of a model known to lack one (076B:3031)
 *   silent   a driver that hangs: a control call does not return while the reader is in this mode
 *
 * The keypad's keys come from the reader's control port, one line a command, each answered "ok" (or
 * "ok <value>") once done:
 *
 *   digits 1234   one entry, ended by the OK key        cancel   the Cancel key
 *   timeout       no key until the reader gives up      delay S  nothing pressed for S seconds
 *   clear         forget entries not used yet           mode M   switch to mode M
 *   last          the last keypad structure, hex (it carries no code: the template holds pad bytes)
 *   shown         the prompts shown on the display in the last keypad request, as message indexes
 *   count         how many keypad requests arrived
 *
 * An entry the reader waits for that does not come within the request's time-out answers 64 00.
 *
 * DEVICENAME: "/dev/null:CARDPORT:CONTROLPORT:MODE" (ports on 127.0.0.1; pcscd wants a device file first).
 */
#define _GNU_SOURCE
#include <ifdhandler.h>
#include <reader.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#define MAX_READERS 16
#define MAX_ENTRIES 32
#define FEATURE_CODE(tag) SCARD_CTL_CODE(3500 + (tag))

enum mode { MODE_KEYPAD, MODE_DISPLAY, MODE_PLAIN, MODE_MUTE, MODE_LYING, MODE_SILENT };
static const char *const mode_names[] = {"keypad", "display", "plain", "mute", "lying", "silent"};

enum entry_kind { ENTRY_DIGITS, ENTRY_CANCEL, ENTRY_TIMEOUT, ENTRY_DELAY };
struct entry {
	enum entry_kind kind;
	char digits[17];
	double seconds;
};

struct reader {
	int used;
	DWORD lun;
	enum mode mode;
	int card_listen, card_fd, control_listen;
	unsigned char atr[MAX_ATR_SIZE];
	DWORD atr_len;
	pthread_mutex_t io; /* the card socket */
	pthread_mutex_t keys; /* entries, mode, records */
	pthread_cond_t key_added;
	struct entry entries[MAX_ENTRIES];
	int entry_count;
	unsigned char last[512];
	size_t last_len;
	char shown[16];
	int requests;
	pthread_t control_thread;
	int stopping;
};

static struct reader readers[MAX_READERS];
static pthread_mutex_t table = PTHREAD_MUTEX_INITIALIZER;

static struct reader *find(DWORD lun)
{
	for (int i = 0; i < MAX_READERS; ++i)
		if (readers[i].used && readers[i].lun == lun)
			return &readers[i];
	return NULL;
}

/* ---- sockets ---------------------------------------------------------------------------------------- */

static int listen_on(int port)
{
	int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return -1;
	int one = 1;
	setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
	struct sockaddr_in a = {0};
	a.sin_family = AF_INET;
	a.sin_port = htons((uint16_t)port);
	a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	if (bind(fd, (struct sockaddr *)&a, sizeof a) != 0 || listen(fd, 4) != 0) {
		close(fd);
		return -1;
	}
	/* Presence polls accept without waiting. */
	fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
	return fd;
}

/* The whole of n bytes sent or received; -1 when the peer went away. */
static int transfer_all(int fd, unsigned char *p, size_t n, int sending)
{
	while (n > 0) {
		ssize_t k = sending ? send(fd, p, n, MSG_NOSIGNAL) : recv(fd, p, n, 0);
		if (k < 0 && errno == EINTR)
			continue;
		if (k <= 0)
			return -1;
		p += k;
		n -= (size_t)k;
	}
	return 0;
}

static int send_all(int fd, const unsigned char *p, size_t n) { return transfer_all(fd, (unsigned char *)p, n, 1); }

static int recv_all(int fd, unsigned char *p, size_t n) { return transfer_all(fd, p, n, 0); }

static void drop_card(struct reader *r)
{
	if (r->card_fd >= 0)
		close(r->card_fd);
	r->card_fd = -1;
	r->atr_len = 0;
}

/* One message to the token and, unless it is a power control, its answer. -1: the token is gone. */
static long exchange(struct reader *r, const unsigned char *msg, size_t len, unsigned char *answer, size_t room)
{
	if (r->card_fd < 0)
		return -1;
	unsigned char frame[2 + 65536];
	frame[0] = (unsigned char)(len >> 8);
	frame[1] = (unsigned char)len;
	memcpy(frame + 2, msg, len);
	if (send_all(r->card_fd, frame, len + 2) != 0) {
		drop_card(r);
		return -1;
	}
	if (!answer)
		return 0;
	int q = 1;
	setsockopt(r->card_fd, IPPROTO_TCP, TCP_QUICKACK, &q, sizeof q);
	unsigned char head[2];
	if (recv_all(r->card_fd, head, 2) != 0) {
		drop_card(r);
		return -1;
	}
	size_t n = (size_t)head[0] << 8 | head[1];
	unsigned char body[65536];
	if (recv_all(r->card_fd, body, n) != 0) {
		drop_card(r);
		return -1;
	}
	if (n > room)
		return -2;
	memcpy(answer, body, n);
	return (long)n;
}

static void control_byte(struct reader *r, unsigned char c) { exchange(r, &c, 1, NULL, 0); }

/* ---- the control port ------------------------------------------------------------------------------- */

static void add_entry(struct reader *r, struct entry e)
{
	pthread_mutex_lock(&r->keys);
	if (r->entry_count < MAX_ENTRIES)
		r->entries[r->entry_count++] = e;
	pthread_cond_broadcast(&r->key_added);
	pthread_mutex_unlock(&r->keys);
}

static void answer_line(int fd, const char *text)
{
	send_all(fd, (const unsigned char *)text, strlen(text));
}

static void serve_command(struct reader *r, int fd, char *line)
{
	char reply[1200] = "ok\n";
	struct entry e = {0};
	if (strncmp(line, "digits ", 7) == 0) {
		/* A keypad has digits alone; up to 16 of them (more than any limit, to try the length check). */
		const char *k = line + 7;
		size_t n = strspn(k, "0123456789");
		if (k[n] != 0 || n >= sizeof e.digits) {
			answer_line(fd, "error digits only, at most 16\n");
			return;
		}
		e.kind = ENTRY_DIGITS;
		memcpy(e.digits, k, n + 1);
		add_entry(r, e);
	} else if (strcmp(line, "cancel") == 0) {
		e.kind = ENTRY_CANCEL;
		add_entry(r, e);
	} else if (strcmp(line, "timeout") == 0) {
		e.kind = ENTRY_TIMEOUT;
		add_entry(r, e);
	} else if (strncmp(line, "delay ", 6) == 0) {
		e.kind = ENTRY_DELAY;
		e.seconds = atof(line + 6);
		add_entry(r, e);
	} else if (strcmp(line, "clear") == 0) {
		pthread_mutex_lock(&r->keys);
		r->entry_count = 0;
		pthread_mutex_unlock(&r->keys);
	} else if (strncmp(line, "mode ", 5) == 0) {
		int found = 0;
		pthread_mutex_lock(&r->keys);
		for (int m = 0; m < (int)(sizeof mode_names / sizeof *mode_names); ++m)
			if (strcmp(line + 5, mode_names[m]) == 0) {
				r->mode = (enum mode)m;
				found = 1;
			}
		pthread_mutex_unlock(&r->keys);
		if (!found)
			snprintf(reply, sizeof reply, "error unknown mode\n");
	} else if (strcmp(line, "last") == 0) {
		pthread_mutex_lock(&r->keys);
		size_t at = (size_t)snprintf(reply, sizeof reply, "ok");
		for (size_t i = 0; i < r->last_len && at + 4 < sizeof reply; ++i)
			at += (size_t)snprintf(reply + at, sizeof reply - at, " %02X", r->last[i]);
		snprintf(reply + at, sizeof reply - at, "\n");
		pthread_mutex_unlock(&r->keys);
	} else if (strcmp(line, "shown") == 0) {
		pthread_mutex_lock(&r->keys);
		snprintf(reply, sizeof reply, "ok %s\n", r->shown);
		pthread_mutex_unlock(&r->keys);
	} else if (strcmp(line, "count") == 0) {
		pthread_mutex_lock(&r->keys);
		snprintf(reply, sizeof reply, "ok %d\n", r->requests);
		pthread_mutex_unlock(&r->keys);
	} else {
		snprintf(reply, sizeof reply, "error unknown command\n");
	}
	answer_line(fd, reply);
}

static void *control_main(void *arg)
{
	struct reader *r = arg;
	while (!r->stopping) {
		struct pollfd p = {r->control_listen, POLLIN, 0};
		if (poll(&p, 1, 200) <= 0)
			continue;
		int fd = accept4(r->control_listen, NULL, NULL, SOCK_CLOEXEC);
		if (fd < 0)
			continue;
		char line[256];
		size_t n = 0;
		unsigned char c;
		while (!r->stopping && recv(fd, &c, 1, 0) == 1) {
			if (c == '\n') {
				line[n] = 0;
				if (n > 0 && line[n - 1] == '\r')
					line[n - 1] = 0;
				serve_command(r, fd, line);
				n = 0;
			} else if (n + 1 < sizeof line) {
				line[n++] = (char)c;
			}
		}
		close(fd);
	}
	return NULL;
}

/* ---- the keypad ------------------------------------------------------------------------------------- */

enum { KEY_OK, KEY_CANCELLED, KEY_TIMED_OUT };

/* The next entry: waits up to `seconds` for the test to give one. */
static int next_entry(struct reader *r, int seconds, char *digits, size_t room)
{
	struct timespec deadline;
	clock_gettime(CLOCK_REALTIME, &deadline);
	deadline.tv_sec += seconds;
	pthread_mutex_lock(&r->keys);
	for (;;) {
		while (r->entry_count == 0)
			if (pthread_cond_timedwait(&r->key_added, &r->keys, &deadline) == ETIMEDOUT) {
				pthread_mutex_unlock(&r->keys);
				return KEY_TIMED_OUT;
			}
		struct entry e = r->entries[0];
		memmove(r->entries, r->entries + 1, sizeof *r->entries * (size_t)(r->entry_count - 1));
		--r->entry_count;
		if (e.kind == ENTRY_DELAY) {
			pthread_mutex_unlock(&r->keys);
			struct timespec d = {(time_t)e.seconds, (long)((e.seconds - (double)(time_t)e.seconds) * 1e9)};
			nanosleep(&d, NULL);
			pthread_mutex_lock(&r->keys);
			continue;
		}
		pthread_mutex_unlock(&r->keys);
		if (e.kind == ENTRY_CANCEL)
			return KEY_CANCELLED;
		if (e.kind == ENTRY_TIMEOUT)
			return KEY_TIMED_OUT;
		const size_t n = strnlen(e.digits, room - 1);
		memcpy(digits, e.digits, n);
		digits[n] = 0;
		memset(e.digits, 0, sizeof e.digits);
		return KEY_OK;
	}
}

static DWORD status_word(unsigned char *rx, DWORD room, PDWORD returned, unsigned sw)
{
	if (room < 2)
		return IFD_ERROR_INSUFFICIENT_BUFFER;
	rx[0] = (unsigned char)(sw >> 8);
	rx[1] = (unsigned char)sw;
	*returned = 2;
	return IFD_SUCCESS;
}

/* The digits of one entry into the command, as the format byte asks: ASCII or BCD, left-justified, at
 * the position the format byte and the insertion offset give, inside a block of the given size. */
static void insert_code(unsigned char *apdu, size_t apdu_len, unsigned char format, unsigned char block,
			size_t offset, const char *digits)
{
	size_t at = 5 + offset + ((format >> 3) & 0x0F);
	size_t n = strlen(digits);
	if ((format & 0x03) == 0x01) { /* BCD, two digits a byte */
		for (size_t i = 0; i < n && at + i / 2 < apdu_len && i / 2 < block; ++i) {
			unsigned char d = (unsigned char)(digits[i] - '0');
			if (i % 2 == 0)
				apdu[at + i / 2] = (unsigned char)(d << 4 | (apdu[at + i / 2] & 0x0F));
			else
				apdu[at + i / 2] = (unsigned char)((apdu[at + i / 2] & 0xF0) | d);
		}
		return;
	}
	for (size_t i = 0; i < n && at + i < apdu_len && i < block; ++i)
		apdu[at + i] = (format & 0x03) == 0x02 ? (unsigned char)digits[i] : (unsigned char)(digits[i] - '0');
}

static int length_fits(const char *digits, unsigned min, unsigned max)
{
	size_t n = strlen(digits);
	return n >= min && n <= max;
}

/* VERIFY (modify = 0) or MODIFY: collects the entries, builds the command, sends it to the token. */
static RESPONSECODE keypad(struct reader *r, int modify, const unsigned char *tx, DWORD tx_len, unsigned char *rx,
			   DWORD rx_len, PDWORD returned)
{
	const size_t fixed = modify ? 24 : 19;
	if (tx_len < fixed)
		return IFD_COMMUNICATION_ERROR;
	const unsigned char *d = tx + fixed - 4;
	const uint32_t data_len = (uint32_t)d[0] | (uint32_t)d[1] << 8 | (uint32_t)d[2] << 16 | (uint32_t)d[3] << 24;
	if (data_len != tx_len - fixed || data_len < 5 || data_len > 261)
		return IFD_COMMUNICATION_ERROR;

	pthread_mutex_lock(&r->keys);
	++r->requests;
	r->last_len = tx_len < sizeof r->last ? tx_len : sizeof r->last;
	memcpy(r->last, tx, r->last_len);
	const enum mode mode = r->mode;
	pthread_mutex_unlock(&r->keys);
	if (mode == MODE_MUTE) {
		*returned = 0;
		return IFD_SUCCESS;
	}

	const int timeout = tx[0] ? tx[0] : 30;
	const unsigned char format = tx[2];
	const unsigned char block = tx[3] & 0x0F;
	const unsigned max = modify ? tx[7] : tx[5];
	const unsigned min = modify ? tx[8] : tx[6];
	const unsigned char confirm = modify ? tx[9] : 0;
	const unsigned char messages = modify ? tx[11] : tx[9];
	const unsigned char *msg_index = modify ? tx + 14 : tx + 12;

	/* Entries in order: the current code (VERIFY, or MODIFY when asked for), the new code, its confirmation. */
	int wanted[3], count = 0;
	if (!modify || (confirm & 0x02))
		wanted[count++] = 0;
	if (modify)
		wanted[count++] = 1;
	if (modify && (confirm & 0x01))
		wanted[count++] = 2;

	char codes[3][17] = {{0}};
	unsigned sw = 0;
	char shown[16] = "";
	for (int i = 0; i < count && !sw; ++i) {
		if (mode == MODE_DISPLAY && i < messages && i < 3) {
			size_t at = strlen(shown);
			snprintf(shown + at, sizeof shown - at, "%s%u", at ? "," : "", msg_index[modify ? i : 0]);
		}
		const int k = next_entry(r, timeout, codes[wanted[i]], sizeof codes[0]);
		if (k == KEY_CANCELLED)
			sw = 0x6401;
		else if (k == KEY_TIMED_OUT)
			sw = 0x6400;
		else if (!length_fits(codes[wanted[i]], min, max))
			sw = 0x6403;
	}
	pthread_mutex_lock(&r->keys);
	memcpy(r->shown, shown, sizeof shown);
	pthread_mutex_unlock(&r->keys);
	if (!sw && modify && (confirm & 0x01) && strcmp(codes[1], codes[2]) != 0)
		sw = 0x6402;
	if (sw) {
		memset(codes, 0, sizeof codes);
		return status_word(rx, rx_len, returned, sw);
	}

	unsigned char apdu[261];
	memcpy(apdu, tx + fixed, data_len);
	if (modify) {
		if (confirm & 0x02)
			insert_code(apdu, data_len, format, block, tx[5], codes[0]);
		insert_code(apdu, data_len, format, block, tx[6], codes[1]);
	} else {
		insert_code(apdu, data_len, format, block, 0, codes[0]);
	}
	memset(codes, 0, sizeof codes);

	pthread_mutex_lock(&r->io);
	const long n = exchange(r, apdu, data_len, rx, rx_len);
	pthread_mutex_unlock(&r->io);
	memset(apdu, 0, sizeof apdu);
	if (n == -2)
		return IFD_ERROR_INSUFFICIENT_BUFFER;
	if (n < 0)
		return IFD_COMMUNICATION_ERROR;
	*returned = (DWORD)n;
	return IFD_SUCCESS;
}

static void put_feature(unsigned char *out, size_t *at, unsigned char tag)
{
	const uint32_t code = FEATURE_CODE(tag);
	out[(*at)++] = tag;
	out[(*at)++] = 4;
	out[(*at)++] = (unsigned char)(code >> 24);
	out[(*at)++] = (unsigned char)(code >> 16);
	out[(*at)++] = (unsigned char)(code >> 8);
	out[(*at)++] = (unsigned char)code;
}

static void put_property(unsigned char *out, size_t *at, unsigned char tag, uint32_t value, int size)
{
	out[(*at)++] = tag;
	out[(*at)++] = (unsigned char)size;
	for (int i = 0; i < size; ++i)
		out[(*at)++] = (unsigned char)(value >> (8 * i));
}

static RESPONSECODE give(const unsigned char *bytes, size_t n, unsigned char *rx, DWORD rx_len, PDWORD returned)
{
	if (n > rx_len)
		return IFD_ERROR_INSUFFICIENT_BUFFER;
	memcpy(rx, bytes, n);
	*returned = (DWORD)n;
	return IFD_SUCCESS;
}

/* ---- IFD Handler API v3 ----------------------------------------------------------------------------- */

RESPONSECODE IFDHCreateChannelByName(DWORD Lun, LPSTR DeviceName)
{
	int card_port = 0, control_port = 0;
	enum mode mode = MODE_KEYPAD;
	char device[256];
	snprintf(device, sizeof device, "%s", DeviceName ? DeviceName : "");
	/* pcscd looks at the part before the first colon as a device file: /dev/null, then our fields. */
	char *fields = strchr(device, ':');
	int n = 0;
	for (char *save = NULL, *f = fields ? strtok_r(fields + 1, ":", &save) : NULL; f; f = strtok_r(NULL, ":", &save), ++n) {
		if (n == 0)
			card_port = atoi(f);
		else if (n == 1)
			control_port = atoi(f);
		else if (n == 2)
			for (int m = 0; m < (int)(sizeof mode_names / sizeof *mode_names); ++m)
				if (strcmp(f, mode_names[m]) == 0)
					mode = (enum mode)m;
	}
	if (card_port <= 0 || control_port <= 0)
		return IFD_COMMUNICATION_ERROR;

	pthread_mutex_lock(&table);
	struct reader *r = NULL;
	for (int i = 0; i < MAX_READERS && !r; ++i)
		if (!readers[i].used)
			r = &readers[i];
	if (!r) {
		pthread_mutex_unlock(&table);
		return IFD_COMMUNICATION_ERROR;
	}
	memset(r, 0, sizeof *r);
	r->lun = Lun;
	r->mode = mode;
	r->card_fd = -1;
	r->card_listen = listen_on(card_port);
	r->control_listen = listen_on(control_port);
	if (r->card_listen < 0 || r->control_listen < 0) {
		if (r->card_listen >= 0)
			close(r->card_listen);
		if (r->control_listen >= 0)
			close(r->control_listen);
		pthread_mutex_unlock(&table);
		return IFD_COMMUNICATION_ERROR;
	}
	pthread_mutex_init(&r->io, NULL);
	pthread_mutex_init(&r->keys, NULL);
	pthread_cond_init(&r->key_added, NULL);
	r->used = 1;
	pthread_create(&r->control_thread, NULL, control_main, r);
	pthread_mutex_unlock(&table);
	return IFD_SUCCESS;
}

RESPONSECODE IFDHCreateChannel(DWORD Lun, DWORD Channel)
{
	/* Without a DEVICENAME: the channel number picks ports 36900 + 2n (card) and 36901 + 2n (control). */
	char device[64];
	snprintf(device, sizeof device, "/dev/null:%lu:%lu", (unsigned long)(36900 + 2 * Channel),
		 (unsigned long)(36901 + 2 * Channel));
	return IFDHCreateChannelByName(Lun, device);
}

RESPONSECODE IFDHCloseChannel(DWORD Lun)
{
	pthread_mutex_lock(&table);
	struct reader *r = find(Lun);
	if (r) {
		r->stopping = 1;
		pthread_mutex_unlock(&table);
		pthread_join(r->control_thread, NULL);
		pthread_mutex_lock(&table);
		drop_card(r);
		close(r->card_listen);
		close(r->control_listen);
		r->used = 0;
	}
	pthread_mutex_unlock(&table);
	return IFD_SUCCESS;
}

RESPONSECODE IFDHGetCapabilities(DWORD Lun, DWORD Tag, PDWORD Length, PUCHAR Value)
{
	struct reader *r = find(Lun);
	if (!r)
		return IFD_NO_SUCH_DEVICE;
	switch (Tag) {
	case TAG_IFD_ATR:
		if (*Length < r->atr_len)
			return IFD_ERROR_INSUFFICIENT_BUFFER;
		memcpy(Value, r->atr, r->atr_len);
		*Length = r->atr_len;
		return IFD_SUCCESS;
	case TAG_IFD_SLOTS_NUMBER:
	case TAG_IFD_SIMULTANEOUS_ACCESS:
		if (*Length < 1)
			return IFD_ERROR_INSUFFICIENT_BUFFER;
		Value[0] = Tag == TAG_IFD_SLOTS_NUMBER ? 1 : MAX_READERS;
		*Length = 1;
		return IFD_SUCCESS;
	case TAG_IFD_THREAD_SAFE:
	case TAG_IFD_SLOT_THREAD_SAFE:
		/* Each reader locks its own socket: a keypad waiting on one reader stops no other. */
		if (*Length < 1)
			return IFD_ERROR_INSUFFICIENT_BUFFER;
		Value[0] = 1;
		*Length = 1;
		return IFD_SUCCESS;
	default: return IFD_ERROR_TAG;
	}
}

RESPONSECODE IFDHSetCapabilities(DWORD Lun, DWORD Tag, DWORD Length, PUCHAR Value)
{
	(void)Lun, (void)Tag, (void)Length, (void)Value;
	return IFD_NOT_SUPPORTED;
}

RESPONSECODE IFDHSetProtocolParameters(DWORD Lun, DWORD Protocol, UCHAR Flags, UCHAR PTS1, UCHAR PTS2, UCHAR PTS3)
{
	(void)Protocol, (void)Flags, (void)PTS1, (void)PTS2, (void)PTS3;
	return find(Lun) ? IFD_SUCCESS : IFD_NO_SUCH_DEVICE;
}

RESPONSECODE IFDHPowerICC(DWORD Lun, DWORD Action, PUCHAR Atr, PDWORD AtrLength)
{
	struct reader *r = find(Lun);
	if (!r)
		return IFD_NO_SUCH_DEVICE;
	RESPONSECODE rc = IFD_SUCCESS;
	pthread_mutex_lock(&r->io);
	if (Action == IFD_POWER_DOWN) {
		control_byte(r, 0);
		*AtrLength = 0;
	} else if (Action == IFD_POWER_UP || Action == IFD_RESET) {
		control_byte(r, Action == IFD_POWER_UP ? 1 : 2);
		unsigned char ask = 4;
		const long n = exchange(r, &ask, 1, r->atr, sizeof r->atr);
		if (n <= 0) {
			r->atr_len = 0;
			*AtrLength = 0;
			rc = IFD_ERROR_POWER_ACTION;
		} else {
			r->atr_len = (DWORD)n;
			memcpy(Atr, r->atr, r->atr_len);
			*AtrLength = r->atr_len;
		}
	} else {
		rc = IFD_NOT_SUPPORTED;
	}
	pthread_mutex_unlock(&r->io);
	return rc;
}

RESPONSECODE IFDHTransmitToICC(DWORD Lun, SCARD_IO_HEADER SendPci, PUCHAR TxBuffer, DWORD TxLength, PUCHAR RxBuffer,
			       PDWORD RxLength, PSCARD_IO_HEADER RecvPci)
{
	(void)SendPci;
	struct reader *r = find(Lun);
	if (!r)
		return IFD_NO_SUCH_DEVICE;
	pthread_mutex_lock(&r->io);
	const long n = exchange(r, TxBuffer, TxLength, RxBuffer, *RxLength);
	pthread_mutex_unlock(&r->io);
	if (RecvPci)
		RecvPci->Protocol = SendPci.Protocol;
	if (n < 0) {
		*RxLength = 0;
		return n == -2 ? IFD_ERROR_INSUFFICIENT_BUFFER : IFD_COMMUNICATION_ERROR;
	}
	*RxLength = (DWORD)n;
	return IFD_SUCCESS;
}

RESPONSECODE IFDHICCPresence(DWORD Lun)
{
	struct reader *r = find(Lun);
	if (!r)
		return IFD_NO_SUCH_DEVICE;
	pthread_mutex_lock(&r->io);
	if (r->card_fd >= 0) {
		/* A token never speaks unasked: anything readable now is its socket closing. */
		unsigned char c;
		const ssize_t k = recv(r->card_fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
		if (k == 0 || (k < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
			drop_card(r);
	}
	if (r->card_fd < 0) {
		/* The accepted socket blocks: exchanges wait for the token's answer, 10 s at most. */
		const int fd = accept4(r->card_listen, NULL, NULL, SOCK_CLOEXEC);
		if (fd >= 0) {
			int one = 1;
			setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
			struct timeval tv = {10, 0};
			setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
			r->card_fd = fd;
		}
	}
	const int present = r->card_fd >= 0;
	pthread_mutex_unlock(&r->io);
	return present ? IFD_ICC_PRESENT : IFD_ICC_NOT_PRESENT;
}

RESPONSECODE IFDHControl(DWORD Lun, DWORD dwControlCode, PUCHAR TxBuffer, DWORD TxLength, PUCHAR RxBuffer,
			 DWORD RxLength, LPDWORD pdwBytesReturned)
{
	struct reader *r = find(Lun);
	*pdwBytesReturned = 0;
	if (!r)
		return IFD_NO_SUCH_DEVICE;
	pthread_mutex_lock(&r->keys);
	/* A silent reader keeps the call until the test switches it to another mode (or pcscd closes it). */
	while (r->mode == MODE_SILENT && !r->stopping) {
		struct timespec deadline;
		clock_gettime(CLOCK_REALTIME, &deadline);
		deadline.tv_nsec += 50 * 1000 * 1000;
		if (deadline.tv_nsec >= 1000000000L) {
			deadline.tv_sec += 1;
			deadline.tv_nsec -= 1000000000L;
		}
		pthread_cond_timedwait(&r->key_added, &r->keys, &deadline);
	}
	const enum mode mode = r->mode;
	pthread_mutex_unlock(&r->keys);
	const int has_keypad = mode != MODE_PLAIN;
	unsigned char out[64];
	size_t at = 0;

	if (dwControlCode == CM_IOCTL_GET_FEATURE_REQUEST) {
		if (has_keypad) {
			put_feature(out, &at, FEATURE_VERIFY_PIN_DIRECT);
			put_feature(out, &at, FEATURE_MODIFY_PIN_DIRECT);
			put_feature(out, &at, FEATURE_IFD_PIN_PROPERTIES);
		}
		put_feature(out, &at, FEATURE_GET_TLV_PROPERTIES);
		return give(out, at, RxBuffer, RxLength, pdwBytesReturned);
	}
	const uint16_t lcd = mode == MODE_DISPLAY ? 0x0210 : 0x0000;
	if (dwControlCode == FEATURE_CODE(FEATURE_IFD_PIN_PROPERTIES) && has_keypad) {
		const unsigned char p[4] = {(unsigned char)lcd, (unsigned char)(lcd >> 8), 0x02, 0x00};
		return give(p, sizeof p, RxBuffer, RxLength, pdwBytesReturned);
	}
	if (dwControlCode == FEATURE_CODE(FEATURE_GET_TLV_PROPERTIES)) {
		put_property(out, &at, PCSCv2_PART10_PROPERTY_wLcdLayout, lcd, 2);
		if (has_keypad) {
			put_property(out, &at, PCSCv2_PART10_PROPERTY_bEntryValidationCondition, 0x02, 1);
			put_property(out, &at, PCSCv2_PART10_PROPERTY_bTimeOut2, 0x00, 1);
			put_property(out, &at, PCSCv2_PART10_PROPERTY_bMinPINSize, 4, 1);
			put_property(out, &at, PCSCv2_PART10_PROPERTY_bMaxPINSize, 8, 1);
		}
		put_property(out, &at, PCSCv2_PART10_PROPERTY_wIdVendor, mode == MODE_LYING ? 0x076B : 0x1209, 2);
		put_property(out, &at, PCSCv2_PART10_PROPERTY_wIdProduct, mode == MODE_LYING ? 0x3031 : 0x7A01, 2);
		put_property(out, &at, PCSCv2_PART10_PROPERTY_dwMaxAPDUDataSize, 0, 4);
		return give(out, at, RxBuffer, RxLength, pdwBytesReturned);
	}
	if (has_keypad && (dwControlCode == FEATURE_CODE(FEATURE_VERIFY_PIN_DIRECT)
			   || dwControlCode == FEATURE_CODE(FEATURE_MODIFY_PIN_DIRECT)))
		return keypad(r, dwControlCode == FEATURE_CODE(FEATURE_MODIFY_PIN_DIRECT), TxBuffer, TxLength, RxBuffer,
			      RxLength, pdwBytesReturned);
	return IFD_ERROR_NOT_SUPPORTED;
}
