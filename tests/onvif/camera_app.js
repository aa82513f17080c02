// Reads a device as a camera-management application does, with one of two npm clients, and
// prints one line per thing read: "<what> <value>", or "error <what> <message>"; then "done".
//
// node camera_app.js onvif <host> <port> <path> <user> <password>
//   The npm onvif client's own connect() flow (time, services, profiles, video sources, the
//   active source), then the device information and the stream address of the default profile.
// node camera_app.js node-onvif <user> <password>
//   node-onvif's discovery, then init() of every device found (information, profiles, stream
//   address).

'use strict';

const mode = process.argv[2];

function print(what, value) {
	console.log(`${what} ${typeof value === 'string' ? value : JSON.stringify(value)}`);
}

function failure(what, err) {
	console.log(`error ${what} ${err && err.message ? err.message : err}`);
}

function runOnvif([host, port, devicePath, user, password]) {
	const { Cam } = require('onvif');
	const cam = new Cam({
		hostname: host,
		port: Number(port),
		path: devicePath,
		username: user,
		password: password,
		// A sanitizer build on a busy machine may take many seconds to answer a request; the
		// test around the client bounds the whole run.
		timeout: 60000,
		preserveAddress: true
	}, (err) => {
		if (err) {
			failure('connect', err);
			console.log('done');
			return;
		}
		print('connect', 'ok');
		print('services', Object.keys(cam.uri || {}).sort().join(','));
		print('profiles', (cam.profiles || []).map((p) => `${p.$.token}:${p.name}`).join(','));
		const source = cam.activeSource || {};
		print('activeSource', `${source.encoding} ${source.width}x${source.height} ${source.fps} fps ` +
			`${source.bitrate} kbit/s ptz=${source.ptz ? 'yes' : 'no'}`);
		const encoder = (cam.defaultProfile || {}).videoEncoderConfiguration || {};
		print('useCount', encoder.useCount);
		print('multicast', encoder.multicast);
		print('sessionTimeout', encoder.sessionTimeout);
		cam.getDeviceInformation((err, info) => {
			if (err) {
				failure('information', err);
			} else {
				print('information', `${info.manufacturer} ${info.model} ${info.firmwareVersion} ${info.hardwareId}`);
			}
			cam.getStreamUri({ protocol: 'RTSP' }, (err, stream) => {
				if (err) {
					failure('stream', err);
				} else {
					print('stream', stream.uri);
					print('streamValidity', `${stream.invalidAfterConnect} ${stream.invalidAfterReboot} ${stream.timeout}`);
				}
				console.log('done');
			});
		});
	});
	cam.on('warning', (message) => print('warning', String(message)));
}

async function runNodeOnvif([user, password]) {
	const onvif = require('node-onvif');
	let devices = [];
	try {
		devices = await onvif.startProbe();
	} catch (err) {
		failure('probe', err);
	}
	devices.sort((a, b) => (a.xaddrs[0] < b.xaddrs[0] ? -1 : 1));
	for (const found of devices) {
		print('found', `${found.urn} ${found.xaddrs.join(',')} ${found.name}`);
	}
	for (const found of devices) {
		const device = new onvif.OnvifDevice({ xaddr: found.xaddrs[0], user, pass: password });
		try {
			const info = await device.init();
			print('information', `${found.xaddrs[0]} ${info.Manufacturer} ${info.Model} ${info.HardwareId}`);
			const profiles = device.getProfileList();
			print('profiles', `${found.xaddrs[0]} ` + profiles.map((p) => `${p.token}:${p.name}:` +
				`${p.video.encoder ? p.video.encoder.encoding : '-'}:` +
				`${p.audio.encoder ? p.audio.encoder.encoding : '-'}`).join(','));
			print('stream', `${found.xaddrs[0]} ${device.getUdpStreamUrl()}`);
		} catch (err) {
			failure(`init ${found.xaddrs[0]}`, err);
		}
	}
	print('count', String(devices.length));
	console.log('done');
}

if (mode === 'onvif') {
	runOnvif(process.argv.slice(3));
} else if (mode === 'node-onvif') {
	runNodeOnvif(process.argv.slice(3));
} else {
	console.log(`error usage unknown mode ${mode}`);
}
