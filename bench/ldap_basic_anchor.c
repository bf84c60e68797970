/* The anchor of ldap_basic.sh: what one Basic-authenticated request costs
 * the directory, done straight over libldap on N threads for S seconds: a
 * new connection, the service bind, the user search, the user's bind and
 * the close. Prints the operations per second.
 * Usage: ldap_basic_anchor URL BIND_DN BIND_PW BASE USER USER_PW THREADS SECONDS */
#include <ldap.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static char **args;
static double seconds;
static long total;
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

static int once(void) {
  LDAP *ld = NULL;
  int v3 = LDAP_VERSION3, ok = 0;
  if (ldap_initialize(&ld, args[1]) != LDAP_SUCCESS) return 0;
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &v3);
  ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
  struct berval service = {strlen(args[3]), args[3]};
  if (ldap_sasl_bind_s(ld, args[2], LDAP_SASL_SIMPLE, &service, NULL, NULL, NULL) == LDAP_SUCCESS) {
    char filter[256];
    snprintf(filter, sizeof filter, "(&(objectClass=inetOrgPerson)(uid=%s))", args[5]);
    char *attrs[] = {"uid", "cn", "sn", "mail", "employeeType", NULL};
    LDAPMessage *res = NULL;
    if (ldap_search_ext_s(ld, args[4], LDAP_SCOPE_SUBTREE, filter, attrs, 0, NULL, NULL, NULL, 0, &res) ==
        LDAP_SUCCESS) {
      LDAPMessage *e = ldap_first_entry(ld, res);
      char *dn = e ? ldap_get_dn(ld, e) : NULL;
      struct berval pw = {strlen(args[6]), args[6]};
      if (dn && ldap_sasl_bind_s(ld, dn, LDAP_SASL_SIMPLE, &pw, NULL, NULL, NULL) == LDAP_SUCCESS) ok = 1;
      if (dn) ldap_memfree(dn);
    }
    if (res) ldap_msgfree(res);
  }
  ldap_unbind_ext_s(ld, NULL, NULL);
  return ok;
}

static void *worker(void *unused) {
  (void)unused;
  long n = 0;
  const double end = now() + seconds;
  while (now() < end) {
    if (!once()) {
      fprintf(stderr, "an operation failed\n");
      exit(1);
    }
    n++;
  }
  pthread_mutex_lock(&lock);
  total += n;
  pthread_mutex_unlock(&lock);
  return NULL;
}

int main(int argc, char **argv) {
  if (argc != 9) {
    fprintf(stderr, "usage: %s URL BIND_DN BIND_PW BASE USER USER_PW THREADS SECONDS\n", argv[0]);
    return 2;
  }
  args = argv;
  const int threads = atoi(argv[7]);
  seconds = atof(argv[8]);
  pthread_t t[64];
  for (int i = 0; i < threads && i < 64; i++) pthread_create(&t[i], NULL, worker, NULL);
  for (int i = 0; i < threads && i < 64; i++) pthread_join(t[i], NULL);
  printf("%.1f\n", total / seconds);
  return 0;
}
