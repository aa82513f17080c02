// Reads and changes the video encoder configurations of one ONVIF device of the server with the
// npm onvif client and prints one line per step: "<step> ok <value as JSON>" or
// "<step> error <HTTP status> <message>". Every SOAP answer the client receives is written to
// the output folder as <number>-<step>.xml.
//
// node configurations.js <host> <port> <path> <user> <password> <output folder>
//   <width>x<height> <frame rate> <bitrate kbit/s> <refused width>x<refused height>

'use strict';

const fs = require('fs');
const path = require('path');
const { Cam } = require('onvif');

const [host, port, devicePath, user, password, outFolder, size, frameRate, bitrate, refusedSize] =
	process.argv.slice(2);
let answers = 0;

const cam = new Cam({
	hostname: host,
	port: Number(port),
	path: devicePath,
	username: user,
	password: password,
	autoconnect: false,
	preserveAddress: true,
	// A sanitizer build on a busy machine may take many seconds to answer a request; the
	// test around the client bounds the whole run.
	timeout: 60000
});
cam.on('rawResponse', (xml, status) => {
	answers += 1;
	fs.writeFileSync(path.join(outFolder, `${String(answers).padStart(2, '0')}-${cam.step}.xml`), xml);
	cam.lastStatus = status;
});

function call(step, method, ...args) {
	cam.step = step;
	return new Promise((resolve) => {
		try {
			cam[method](...args, (err, value) => {
				if (err) {
					console.log(`${step} error ${cam.lastStatus} ${err.message}`);
				} else {
					console.log(`${step} ok ${JSON.stringify(value)}`);
				}
				resolve(err ? null : value);
			});
		} catch (e) {
			console.log(`${step} error thrown ${e.message}`);
			resolve(null);
		}
	});
}

function resolution(text) {
	const [width, height] = text.split('x').map(Number);
	return { width, height };
}

async function main() {
	// The clock first, as clients do, so that the WS-Security digest is dated by the device;
	// the capabilities give the media service's address.
	await call('GetSystemDateAndTime', 'getSystemDateAndTime');
	await call('GetCapabilities', 'getCapabilities');
	const list = await call('GetVideoEncoderConfigurations', 'getVideoEncoderConfigurations');
	const token = list && list[0] ? list[0].$.token : '0';
	await call('GetVideoEncoderConfiguration', 'getVideoEncoderConfiguration', token);

	// The client writes back what it read with the new values, then reads the configuration.
	const changed = Object.assign({}, list && list[0] ? list[0] : { $: { token } });
	changed.name = 'Gate encoder';
	changed.resolution = resolution(size);
	changed.rateControl = { frameRateLimit: Number(frameRate), encodingInterval: 1, bitrateLimit: Number(bitrate) };
	await call('SetVideoEncoderConfiguration', 'setVideoEncoderConfiguration', changed);

	const refused = Object.assign({}, changed, { resolution: resolution(refusedSize) });
	await call('SetRefusedVideoEncoderConfiguration', 'setVideoEncoderConfiguration', refused);
	await call('GetVideoEncoderConfigurationAfterRefusal', 'getVideoEncoderConfiguration', token);
}

main().catch((e) => {
	console.log(`client error ${e && e.stack}`);
	process.exit(1);
});
